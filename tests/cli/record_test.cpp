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
#include <iostream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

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

// Killed just after the line carrying its serial number went out: the record
// names the number, which stays the unit's, and the next unit gets the next.
TEST_F(FlashRecords, AKillAfterTheSerialNumbersLineLeavesTheNumberWithItsUnit)
{
    std::string parameters = "000={serial}\n";
    // Seconds of lines at the line's pace, to be caught among on a busy machine.
    for (int i = 0; i < 1000; ++i)
        parameters += "T12\n";
    dir.WriteFile("serial.par", parameters);
    dir.WriteFile("Loader.ini", dir.ReadFile("Loader.ini") +
                                    "[Load Parameters]\nParameter File=serial\n"
                                    "[Serial Numbers]\nFormat=QR%06d\nFirst=1\nLast=99\n");
    TSimRunner sim;
    ASSERT_TRUE(sim.Start(SimOptions()));
    {
        const auto flash = Flash({"--json"});
        // Once the line is out and its record says so: a program killed in
        // the moment between the two leaves the number void instead.
        ASSERT_TRUE(WaitUntil(
            [&] {
                if (sim.Count("ATACCW=QR000001") == 0)
                    return false;
                const auto records = ReadJournal(journal);
                return !records.empty() && records[0].UnitLine != "reserved" && !records[0].UnitLine.empty();
            },
            60s))
            << sim.Transcript() << dir.ReadFile("err.txt");
        flash->Signal(SIGKILL);
        EXPECT_EQ(flash->WaitForExit(), 128 + SIGKILL);
    }
    sim.Stop();

    sim::Options quick = SimOptions();
    quick.pace = false;
    ASSERT_TRUE(sim.Start(quick));
    EXPECT_EQ(Run({"--count", "1"}), 0) << dir.ReadFile("err.txt");
    sim.Stop();
    EXPECT_EQ(sim.Count("ATACCW=QR000002"), 1u) << sim.Transcript();
    const auto records = ReadJournal(journal);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Outcome, "interrupted");
    EXPECT_EQ(records[0].Unit, "QR000001");
    EXPECT_EQ(records[1].Unit, "QR000002");
    const TUnitSeriesReport series = UnitSeriesReportIn(journal, TUnitSeries{"QR%06d", 1, 99}, TUnitSource::Journal);
    EXPECT_EQ(series.Given, 2);
    EXPECT_TRUE(series.Void.empty());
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

// Ended by a signal while its standard output is a pipe that is full and never
// read (a paused terminal, a stuck logger): the program ends by itself within
// the deadline, with the signal's status (5 when the journal was held: the
// record is on standard error and in the side file), the journal finished
// first, and the output it could not write dropped with a line on standard
// error, or silently where standard error is that pipe too. The controller's
// record says which signal ended it. A second signal ends the program at once.
TEST_F(FlashRecords, ASignalEndsTheRunWhateverItsOutputDoes)
{
    const struct {
        const char* what;
        int signal;
        bool locked;         // another program holds the journal's write lock
        bool errorBlocked;   // standard error is the same full pipe
        bool twice;          // a second signal follows, once the port is let go
        int status;          // -1: killed by the second signal
        const char* message;
    } cases[] = {
        {"SIGTERM", SIGTERM, false, false, false, 128 + SIGTERM, "ended by SIGTERM"},
        {"SIGHUP, journal held", SIGHUP, true, false, false, 5, "ended by SIGHUP"},
        {"SIGINT from kill, error blocked too", SIGINT, false, true, false, 128 + SIGINT, "ended by SIGINT"},
        {"SIGTERM twice, journal held", SIGTERM, true, false, true, -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(journal);
        for (const auto& file : SideFiles())
            std::filesystem::remove(file);
        TJournal{journal};
        std::unique_ptr<ChildProcess> holder = c.locked ? HoldJournal() : nullptr;
        TSimRunner sim;
        ASSERT_TRUE(sim.Start(SimOptions()));

        int pipe[2];
        ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        ::fcntl(pipe[1], F_SETPIPE_SZ, 4096);
        ::fcntl(pipe[1], F_SETFL, O_NONBLOCK);
        const std::string blank(512, '\n');
        while (::write(pipe[1], blank.data(), blank.size()) > 0) {
        }
        ::fcntl(pipe[1], F_SETFL, 0);
        std::string filled;
        {
            ChildProcess flash(QR740_FLASH_PATH, {"--folder", dir.Path().string(), "--json"}, pipe[1],
                               c.errorBlocked ? std::filesystem::path() : dir / "err.txt");
            ASSERT_TRUE(WaitUntil([&] { return sim.Count("(block ") >= 3; }, 60s)) << sim.Transcript();
            const auto signalled = std::chrono::steady_clock::now();
            flash.Signal(c.signal);
            if (c.twice) {
                ASSERT_TRUE(WaitUntil([&] { return sim.Said("the programmer closed the port"); }, 10s))
                    << sim.Transcript();
                flash.Signal(c.signal);
            }
            const int status = flash.WaitForExit(12s);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
            // A figure for whoever wants to know how long the end takes.
            std::cout << c.what << ": ended " << took << " s after the signal\n";
            ASSERT_NE(status, -1) << "still running 12 s after the signal";
            if (c.twice) {
                EXPECT_TRUE(flash.Killed());
                EXPECT_EQ(status, 128 + c.signal);
            } else {
                EXPECT_FALSE(flash.Killed()) << "it ended by its own exit";
                EXPECT_EQ(status, c.status);
            }
        }
        ::close(pipe[1]);
        ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
            filled.append(buffer, std::size_t(n));
        ::close(pipe[0]);
        EXPECT_EQ(filled.find_first_not_of('\n'), std::string::npos) << "written to the full pipe: " << filled;
        sim.Stop();
        if (c.twice)
            continue;

        const std::string err = c.errorBlocked ? std::string() : dir.ReadFile("err.txt");
        if (!c.errorBlocked) {
            EXPECT_NE(err.find("qr740-flash: standard output is not being read; "), std::string::npos) << err;
        }
        if (c.locked) {
            EXPECT_NE(err.find("\"message\":\"" + std::string(c.message) + "\""), std::string::npos) << err;
        }
        holder.reset();
        const std::vector<QJsonObject> shown = History();
        ASSERT_EQ(shown.size(), 1u) << dir.ReadFile("out.txt");
        EXPECT_EQ(shown[0]["outcome"].toString(), QStringLiteral("interrupted"));
        EXPECT_EQ(shown[0]["message"].toString().toStdString(), c.message);
    }
}

// A signal that comes while the end of a run waits for a journal another
// program holds: the wait is cut short, and the program ends within 10 s of
// the signal, the record kept beside the journal and said.
TEST_F(FlashRecords, ASignalCutsTheLastWaitForAHeldJournalShort)
{
    auto holder = HoldJournal();
    TSimRunner sim;
    sim::Options options = SimOptions();
    options.pace = false;
    ASSERT_TRUE(sim.Start(options));
    const auto flash = Flash({"--count", "1"});
    ASSERT_TRUE(WaitUntil([&] { return sim.Said("the programmer closed the port"); }, 60s)) << sim.Transcript();
    const auto signalled = std::chrono::steady_clock::now();
    flash->Signal(SIGTERM);
    const int status = flash->WaitForExit(12s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    std::cout << "ended " << took << " s after the signal\n";
    ASSERT_NE(status, -1) << "still running 12 s after the signal";
    EXPECT_EQ(status, 5) << dir.ReadFile("err.txt");
    sim.Stop();
    ASSERT_EQ(SideFiles().size(), 1u);
    const std::vector<QJsonObject> shown = History();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["outcome"].toString(), QStringLiteral("programmed"));
}

} // namespace
