// qr740-flash's records when the program is killed or the journal is held by
// another program: a record is on the disk before the controller's flash is
// touched, says how far the unit got, and is never lost, whatever the moment.

#include "../sim/sim_runner.h"

#include <child_process.h>
#include <scratch_dir.h>
#include <wait.h>

#include <journal.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <filesystem>
#include <sstream>

using namespace std::chrono_literals;

namespace {

constexpr int kBlocks = 64;

class FlashRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string image(kBlocks * 256, '\0');
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = char(i * 7 + 1);
        dir.WriteFile("FW00303.bin", image);
        dir.WriteFile("qr740.ldr", "a small target loader");
        dir.WriteFile("Loader.ini", "[Ports]\nCOM1=" + link.string() +
                                        "\n[Loader]\nQR740=qr740.ldr\n[Binary]\nQR 740=FW00303\n");
        TJournal{journal};
    }

    // At the line's own pace, so that the program can be caught at each step.
    sim::Options SimOptions() const
    {
        sim::Options options;
        options.link = link;
        options.flashEnd = 0x4000 + kBlocks * 256;
        options.pace = true;
        return options;
    }

    std::unique_ptr<ChildProcess> Flash(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--folder", dir.Path().string()});
        return std::make_unique<ChildProcess>(QR740_FLASH_PATH, args, dir / "out.txt", dir / "err.txt");
    }
    int Run(std::vector<std::string> args, std::chrono::milliseconds deadline = 60s)
    {
        const auto flash = Flash(std::move(args));
        return flash->Started() ? flash->WaitForExit(deadline) : -1;
    }

    // Another program holding the journal's write lock until it is killed.
    std::unique_ptr<ChildProcess> HoldJournal()
    {
        auto holder = std::make_unique<ChildProcess>(JOURNAL_WRITER_PATH,
                                                     std::vector<std::string>{journal.string(), "--hold-write-lock"},
                                                     dir / "holder.out", dir / "holder.err");
        EXPECT_TRUE(WaitUntil([&] { return dir.ReadFile("holder.out") == "held\n"; })) << dir.ReadFile("holder.err");
        return holder;
    }

    // The records --history shows, as JSON objects.
    std::vector<QJsonObject> History()
    {
        EXPECT_EQ(Run({"--history", "--format", "json"}), 0) << dir.ReadFile("err.txt");
        std::vector<QJsonObject> records;
        std::istringstream lines(dir.ReadFile("out.txt"));
        for (std::string line; std::getline(lines, line);)
            records.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
        return records;
    }

    std::vector<std::filesystem::path> SideFiles() const
    {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            if (entry.path().filename().string().starts_with("journal.sqlite-pending-"))
                files.push_back(entry.path());
        }
        return files;
    }

    ScratchDir dir;
    std::filesystem::path link = dir / "ttyQR740";
    std::filesystem::path journal = dir / "journal.sqlite";
};

// Killed with SIGKILL at the erase, at the first block and in the middle of
// the blocks, with the journal free and with another program holding its
// write lock: the record is always there to be shown, interrupted, and says
// how far the unit got. The next run that writes the journal takes in what
// the killed run kept beside it, once.
TEST_F(FlashRecords, AKillAtAnyMomentLeavesARecordThatSaysHowFarTheUnitGot)
{
    const struct {
        const char* what;
        const char* awaited; // in the controller's account
        int count;
        bool locked;
        int leastBlocks; // acknowledged, as the record says
    } cases[] = {
        {"at the erase, journal free", "<- frame 'E'", 1, false, 0},
        {"at the erase, journal locked", "<- frame 'E'", 1, true, 0},
        {"at the first block, journal free", "(block 1)", 1, false, 0},
        {"at the first block, journal locked", "(block 1)", 1, true, 0},
        {"in the middle, journal free", "(block ", 40, false, 16},
        {"in the middle, journal locked", "(block ", 40, true, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(journal);
        TJournal{journal};
        std::unique_ptr<ChildProcess> holder = c.locked ? HoldJournal() : nullptr;
        TSimRunner sim;
        ASSERT_TRUE(sim.Start(SimOptions()));
        {
            const auto flash = Flash({"--json"});
            ASSERT_TRUE(WaitUntil([&] { return sim.Count(c.awaited) >= std::size_t(c.count); }, 60s))
                << sim.Transcript() << dir.ReadFile("err.txt");
            flash->Signal(SIGKILL);
            EXPECT_EQ(flash->WaitForExit(), 128 + SIGKILL);
        }
        sim.Stop();
        EXPECT_EQ(SideFiles().empty(), !c.locked);

        const std::vector<QJsonObject> shown = History();
        ASSERT_EQ(shown.size(), 1u) << dir.ReadFile("out.txt");
        const QJsonObject& record = shown[0];
        EXPECT_EQ(record["outcome"].toString(), QStringLiteral("interrupted")) << dir.ReadFile("out.txt");
        EXPECT_EQ(record["reached"].toString(), QStringLiteral("erased")) << dir.ReadFile("out.txt");
        EXPECT_EQ(record["image_path"].toString().toStdString(), (dir / "FW00303.bin").string());
        EXPECT_EQ(record["version_before"].toString(), QStringLiteral("3.00"));
        EXPECT_EQ(record["blocks_to_send"].toInt(), kBlocks);
        EXPECT_GE(record["blocks_sent"].toInt(), c.leastBlocks);
        EXPECT_LT(record["blocks_sent"].toInt(), int(sim.Count("(block ")) + 1);

        // The next run takes in what the killed run kept beside the journal.
        holder.reset();
        sim::Options quick = SimOptions();
        quick.pace = false;
        ASSERT_TRUE(sim.Start(quick));
        EXPECT_EQ(Run({"--count", "1"}), 0) << dir.ReadFile("err.txt");
        sim.Stop();
        EXPECT_TRUE(SideFiles().empty());
        if (c.locked) {
            EXPECT_NE(dir.ReadFile("err.txt").find("took in 1 record(s)"), std::string::npos)
                << dir.ReadFile("err.txt");
        }
        const auto records = ReadJournal(journal);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].Outcome, "interrupted");
        EXPECT_EQ(records[0].Reached, "erased");
        EXPECT_EQ(records[1].Outcome, "programmed");
    }
}

// The journal is held by another program for the whole run: the controller is
// programmed at its pace, the run ends once the wait for the journal is over
// with status 5 and the record on standard error, and the record waits in the
// side file. The next run takes it in, once.
TEST_F(FlashRecords, AJournalLockedForTheWholeRunEndsItWithTheRecordKeptBesideIt)
{
    auto holder = HoldJournal();
    TSimRunner sim;
    sim::Options options = SimOptions();
    options.pace = false;
    ASSERT_TRUE(sim.Start(options));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Run({"--count", "1", "--json"}), 5) << dir.ReadFile("err.txt");
    // The end waits for the journal kJournalFinishWait (15 s), and no longer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
    sim.Stop();
    const std::string err = dir.ReadFile("err.txt");
    ASSERT_EQ(SideFiles().size(), 1u);
    EXPECT_NE(err.find("it waits in " + SideFiles()[0].string()), std::string::npos) << err;
    EXPECT_NE(err.find("\"outcome\":\"programmed\""), std::string::npos) << err;
    EXPECT_TRUE(TJournal(journal).Records().empty()) << "the journal's own rows";

    // Shown while it waits, then taken in by the next program that writes.
    const std::vector<QJsonObject> shown = History();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["outcome"].toString(), QStringLiteral("programmed"));
    holder.reset();
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(sim.Start(options));
        EXPECT_EQ(Run({"--count", "1"}), 0) << dir.ReadFile("err.txt");
        sim.Stop();
        const std::string said = dir.ReadFile("err.txt");
        if (run == 0)
            EXPECT_NE(said.find("took in 1 record(s)"), std::string::npos) << said;
        else
            EXPECT_EQ(said.find("took in"), std::string::npos) << said;
    }
    EXPECT_TRUE(SideFiles().empty());
    const auto records = ReadJournal(journal);
    ASSERT_EQ(records.size(), 3u);
    for (const TJournalRecord& record : records)
        EXPECT_EQ(record.Outcome, "programmed");
}

} // namespace
