// qr740-flash's whole command, run in the test's process against the simulated
// controller on a pseudo-terminal, with the program's own path from the command
// line to the exit status, only with shorter waits.

#include "flashcommand.h"
#include "flashrun.h"
#include "journal.h"
#include "jsonprinter.h"
#include <file_size_limit.h>
#include "../sim/sim_runner.h"
#include "../journal/pg_server.h"

#include <child_process.h>
#include <closed_port.h>
#include <scratch_dir.h>
#include <wait.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>
#include <sstream>

using namespace std::chrono_literals;

namespace {

using Args = std::vector<std::string>;

struct TRunResult {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<QJsonObject> events; // with --json
    std::vector<QJsonObject> Events(const char* event) const
    {
        std::vector<QJsonObject> found;
        for (const QJsonObject& e : events)
            if (e["event"].toString() == QLatin1String(event))
                found.push_back(e);
        return found;
    }
};

std::string ReadAll(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    return text;
}

class FlashCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = (i / 256) % 3 == 1 ? 0xFF : std::uint8_t(i * 7 + 1);
        std::ofstream(dir / "FW00303.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        dir.WriteFile("qr740.ldr", "a small target loader");
        dir.WriteFile("bench.par", "000=25\n102 7\nT12\n");
        WriteIni(true);
        timing.Reply = 600ms;
        timing.ResetPause = 3ms;
        timing.RestartPause = 2ms;
        timing.ParameterPortPause = 1ms;
        timing.PortSearch = 50ms;
    }

    void WriteIni(bool parameters)
    {
        dir.WriteFile("Loader.ini", "[Ports]\nCOM1=" + (dir / "ttyQR740").string() +
                                        "\n[Loader]\nQR740=qr740.ldr\n[Binary]\nQR 740=FW00303\n"
                                        "[Software]\nNew Version=3.03\n[Load Parameters]\nParameter File=" +
                                        (parameters ? "bench" : "") + "\n");
    }

    sim::Options SimOptions() const
    {
        sim::Options options;
        options.link = dir / "ttyQR740";
        options.flashEnd = 0x4000 + std::uint32_t(image.size());
        options.quietPeriod = kTestQuietPeriod;
        return options;
    }

    TRunResult Run(Args args)
    {
        args.insert(args.begin(), {"qr740-flash", "--folder", (folder.empty() ? dir.Path() : folder).string()});
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        TFlashIo io;
        io.out = out;
        io.err = err;
        io.timing = &timing;
        io.journalTiming = &journalTiming;
        io.in = in;
        // What the run has written so far, for a test that acts on it while
        // the run goes on.
        QTimer watching;
        if (watch) {
            QObject::connect(&watching, &QTimer::timeout, [&] {
                std::string text(1 << 16, '\0');
                const ssize_t n = ::pread(::fileno(out), text.data(), text.size(), 0);
                text.resize(n > 0 ? std::size_t(n) : 0);
                watch(text);
            });
            watching.start(10);
        }
        TRunResult result;
        result.status = RunFlashCommand(args, io);
        watching.stop();
        result.out = ReadAll(out);
        result.err = ReadAll(err);
        std::fclose(out);
        std::fclose(err);
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line));
            if (doc.isObject())
                result.events.push_back(doc.object());
        }
        return result;
    }

    // `count` simulated controllers on COM1 to COMn, with `faults` for each
    // (empty: a sound one), in Loader.ini; gives the ports' names as --ports
    // takes them.
    std::string StartGang(std::vector<std::unique_ptr<TSimRunner>>& sims, const std::vector<std::string>& faults)
    {
        std::string map = "[Ports]\n";
        std::string names;
        for (std::size_t i = 0; i < faults.size(); ++i) {
            const std::string link = (dir / ("ttyQR" + std::to_string(i + 1))).string();
            map += "COM" + std::to_string(i + 1) + "=" + link + "\n";
            names += (i ? "," : "") + std::string("COM") + std::to_string(i + 1);
            sim::Options options = SimOptions();
            options.link = link;
            if (!faults[i].empty()) {
                EXPECT_TRUE(sim::AddFault(options.faults, faults[i]));
            }
            sims.push_back(std::make_unique<TSimRunner>());
            EXPECT_TRUE(sims.back()->Start(options));
        }
        dir.WriteFile("Loader.ini", map + "[Loader]\nQR740=qr740.ldr\n[Binary]\nQR 740=FW00303\n");
        return names;
    }

    ScratchDir dir;
    std::filesystem::path folder; // the program's folder, when not `dir`
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(12 * 256);
    int in = 0; // the run's standard input
    std::function<void(const std::string& outSoFar)> watch;
    TSessionTiming timing;
    TSessionJournalTiming journalTiming;
};

TEST_F(FlashCommand, ProgramsOneControllerAndSaysSo)
{
    TSimRunner sim;
    ASSERT_TRUE(sim.Start(SimOptions()));
    const TRunResult r = Run({});
    sim.Stop();

    EXPECT_EQ(r.status, kExitProgrammed) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* line : {"COM1: waiting for a controller on ", "COM1: Waiting for Target ID\n",
                             "COM1: Loading Target Loader\n", "COM1: Programming Flash\n", "COM1: 100% (12/12 blocks)\n",
                             "COM1: Flash Update Complete\n", "COM1: Parameter Load Complete\n",
                             "COM1: controller 1: QR740 programmed with parameters; FW00303.bin 3.00 -> 3.03, "
                             "8 blocks sent, 4 skipped, 3 parameter lines, "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(sim.Sim().Flash(), image);
    EXPECT_EQ(sim.Sim().ParameterLines(), (std::vector<std::string>{"ATCODE=1", "ATACCW=25", "ATSPNS 7", "ATPILT12"}));
    EXPECT_FALSE(sim.SaidAnythingUnexpected()) << sim.Transcript();
}

TEST_F(FlashCommand, ProgramsControllersOneAfterAnotherWithCount)
{
    WriteIni(false);
    TSimRunner sim;
    ASSERT_TRUE(sim.Start(SimOptions()));
    const TRunResult r = Run({"--count", "3", "--json"});
    sim.Stop();

    EXPECT_EQ(r.status, kExitProgrammed) << r.out << r.err;
    const auto controllers = r.Events("controller");
    ASSERT_EQ(controllers.size(), 3u) << r.out;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(controllers[i]["number"].toInt(), i + 1);
        EXPECT_EQ(controllers[i]["outcome"].toString(), QStringLiteral("programmed"));
    }
    EXPECT_EQ(r.Events("waiting").size(), 3u);
    // Each stage of each controller is told once, the loader's stage too,
    // though the session enters it again for the upload.
    std::map<QString, int> stages;
    for (const QJsonObject& e : r.Events("stage"))
        ++stages[e["stage"].toString()];
    for (const char* stage : {"waiting-for-target-id", "loading-target-loader", "getting-version",
                              "programming-flash", "flash-update-complete"})
        EXPECT_EQ(stages[QString::fromLatin1(stage)], 3) << stage;
    const auto done = r.Events("done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["programmed"].toInt(), 3);
    EXPECT_EQ(done[0]["exit_status"].toInt(), 0);
    EXPECT_EQ(sim.Count("(block 8)"), 3u) << "each controller got every non-blank block";
    EXPECT_FALSE(sim.SaidAnythingUnexpected()) << sim.Transcript();
}

// Progress that means something from its first event: the rate counts only
// the bytes of blocks sent, over the time spent sending them, so it stays
// within what the line carries; the time left comes from the blocks still to
// send, known from the image at the start; neither is told before two blocks
// have been sent and answered.
TEST_F(FlashCommand, TellsTheRateAndTimeLeftFromTheBlocksSent)
{
    WriteIni(false);
    sim::Options options = SimOptions();
    options.pace = true; // at 9600 baud, as a real line
    TSimRunner sim;
    ASSERT_TRUE(sim.Start(options));
    const TRunResult r = Run({"--json"});
    sim.Stop();

    ASSERT_EQ(r.status, kExitProgrammed) << r.out << r.err;
    // Progress not yet written when the next comes gives way to it.
    const auto progress = r.Events("progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["blocks_examined"].toInt(), 12);
    for (const QJsonObject& p : progress) {
        SCOPED_TRACE(QJsonDocument(p).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_EQ(p["blocks_total"].toInt(), 12);
        EXPECT_EQ(p["blocks_to_send"].toInt(), 8) << "every third block of the image is blank";
        if (p["blocks_sent"].toInt() < 3) {
            EXPECT_TRUE(p["bytes_per_second"].isNull());
            EXPECT_TRUE(p["seconds_left"].isNull());
            continue;
        }
        // 9600 baud carries 960 bytes a second, frames and all.
        EXPECT_GT(p["bytes_per_second"].toDouble(), 0);
        EXPECT_LE(p["bytes_per_second"].toDouble(), 960);
        EXPECT_FALSE(p["seconds_left"].isNull());
    }
}

// A port whose round is complete takes no further controller: one that
// announces itself at once after a failure (which leaves the line waiting for
// the next handshake) is not answered while the port lets its output drain,
// so there is no extra controller cut off as interrupted.
TEST_F(FlashCommand, APortWhoseRoundIsCompleteTakesNoFurtherController)
{
    WriteIni(false);
    sim::Options options = SimOptions();
    options.id = "QR999"; // no loader for it: the session fails and waits again
    options.quietPeriod = 1ms; // and the next controller announces itself at once
    TSimRunner sim;
    ASSERT_TRUE(sim.Start(options));
    const TRunResult r = Run({"--json", "--count", "1"});
    sim.Stop();

    EXPECT_EQ(r.status, kExitFailed) << r.out << r.err;
    const auto controllers = r.Events("controller");
    ASSERT_EQ(controllers.size(), 1u) << r.out;
    EXPECT_EQ(controllers[0]["failure"].toString(), QStringLiteral("no-loader"));
    EXPECT_EQ(ReadJournal(dir / "journal.sqlite").size(), 1u);
}

// An adapter pulled out between two controllers, and plugged in again: the
// lost line is told once on standard error, and the next controller is
// programmed without anyone doing anything.
TEST_F(FlashCommand, WaitsForAnAdapterPulledOutBetweenControllers)
{
    WriteIni(false);
    TSimRunner sim;
    ASSERT_TRUE(sim.Start(SimOptions()));
    // The reset's own pause: the controller sees the line closed and opened
    // again only when the gap is long enough for its thread to run, which a
    // few milliseconds on a busy machine are not.
    timing.ResetPause = kResetPause;
    // Pulled out once the command, done with the first controller, has reset
    // the line and waits for the next handshake.
    bool unplugged = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!unplugged && sim.Count("the programmer opened the port") == 2) {
            unplugged = true;
            sim.Unplug();
        }
    });
    watch.start(5);
    const TRunResult r = Run({"--count", "2", "--json"});
    sim.Stop();

    EXPECT_TRUE(unplugged) << sim.Transcript();
    EXPECT_EQ(r.status, kExitProgrammed) << r.out << r.err;
    EXPECT_EQ(r.Events("controller").size(), 2u) << r.out;
    EXPECT_EQ(r.err, "qr740-flash: COM1: Error retrieving statistics (5), Input/output error\n");
    EXPECT_EQ(sim.Count("(block 8)"), 2u);
}

// Every controller leaves its record in the journal before it is reported
// ended: checked field by field against what the simulated controller saw.
TEST_F(FlashCommand, RecordsEveryControllerInTheJournal)
{
    const struct {
        const char* what;
        const char* fault;
        bool parameters;
        const char* outcome;
        const char* failure;
        const char* message;
        int unacknowledged = 0; // blocks the controller received and did not acknowledge
    } cases[] = {
        {"programmed with parameters", "", true, "programmed with parameters", "", "Parameter Load Complete"},
        {"a refused block", "nak-block:3", false, "failed", "block-refused", "NAK rcvd while Updating Flash", 1},
        {"no answer to the erase", "silent-after:E", false, "failed", "no-response",
         "Target Did Not Respond To Loader", 1},
    };
    const auto sha = [](const QByteArray& bytes) {
        return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir / "journal.sqlite");
        WriteIni(c.parameters);
        sim::Options options = SimOptions();
        if (*c.fault) {
            ASSERT_TRUE(sim::AddFault(options.faults, c.fault));
        }
        TSimRunner sim;
        ASSERT_TRUE(sim.Start(options));
        const auto before = JournalTimeNow();
        const TRunResult r = Run({});
        sim.Stop();

        const auto records = TJournal(dir / "journal.sqlite").Records();
        ASSERT_EQ(records.size(), 1u) << r.out << r.err;
        const TJournalRecord& j = records[0];
        EXPECT_EQ(j.Outcome, c.outcome);
        EXPECT_EQ(j.FailureKind, c.failure);
        EXPECT_EQ(j.Message, c.message);
        EXPECT_LE(before, j.Started);
        EXPECT_LE(j.Started, j.Ended);
        EXPECT_EQ(j.Host, LocalHostName());
        EXPECT_EQ(j.ProgramVersion, "3.03");
        EXPECT_EQ(j.FrontEnd, "command line");
        EXPECT_EQ(j.ComNumber, 1);
        EXPECT_EQ(j.DevicePath, (dir / "ttyQR740").string());
        EXPECT_EQ(j.Identification, "QR740");
        EXPECT_EQ(j.LoaderFile, "qr740.ldr");
        EXPECT_EQ(j.LoaderSha256, sha("a small target loader"));
        EXPECT_EQ(j.LoaderVersion, "LDR 1.00");
        EXPECT_EQ(j.VersionBefore, "3.00");
        EXPECT_EQ(j.VersionToInstall, "3.03");
        EXPECT_EQ(j.ImagePath, (dir / "FW00303.bin").string());
        EXPECT_EQ(j.ImageSize, std::int64_t(image.size()));
        EXPECT_EQ(j.ImageSha256, sha(QByteArray(reinterpret_cast<const char*>(image.data()), qsizetype(image.size()))));
        {
            // The flash as programmed: the image up to its last byte that is not erased.
            QByteArray programmed(reinterpret_cast<const char*>(image.data()), qsizetype(image.size()));
            while (programmed.endsWith('\xFF'))
                programmed.chop(1);
            EXPECT_EQ(j.FlashSha256, sha(programmed));
        }
        EXPECT_EQ(j.FlashStart, 0x4000);
        EXPECT_EQ(j.FlashEnd, 0x4000 + std::int64_t(image.size()));
        EXPECT_EQ(j.BlockSize, 256);
        // What the controller acknowledged, never what was sent.
        EXPECT_EQ(j.BlocksSent, std::int64_t(sim.Count("(block ")) - c.unacknowledged);
        EXPECT_EQ(j.BlocksSkipped, j.BlocksExamined - j.BlocksSent - c.unacknowledged);
        if (c.parameters) {
            EXPECT_EQ(j.ParameterFile, (dir / "bench.par").string());
            EXPECT_EQ(j.ParameterSha256, sha("000=25\n102 7\nT12\n"));
            EXPECT_EQ(j.ParameterLinesSent + 1, std::int64_t(sim.Sim().ParameterLines().size()));
        } else {
            EXPECT_EQ(j.ParameterFile, "");
        }
        EXPECT_GE(j.DurationMs, 0);
    }
}

// No controller is programmed without its record: a journal that cannot be
// written stops the run before any line is opened, unless --no-journal says to
// go on without one.
TEST_F(FlashCommand, RefusesToStartWithAJournalItCannotWrite)
{
    TSimRunner sim;
    ASSERT_TRUE(sim.Start(SimOptions()));
    dir.WriteFile("not-a-folder", "");
    TRunResult r = Run({"--journal", (dir / "not-a-folder" / "journal.sqlite").string()});
    EXPECT_EQ(r.status, kExitSetUp);
    EXPECT_NE(r.err.find("Unable to open journal " + (dir / "not-a-folder" / "journal.sqlite").string() + ": "),
              std::string::npos)
        << r.err;
    // A folder that is not there is a mistake to mend, not one to make.
    r = Run({"--journal", (dir / "new" / "journal.sqlite").string()});
    EXPECT_EQ(r.status, kExitSetUp);
    EXPECT_NE(r.err.find("(folder " + (dir / "new").string() + ": errno 2, No such file or directory)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
    {
        // A full disk.
        TFileSizeLimit limit(1024);
        r = Run({});
    }
    EXPECT_EQ(r.status, kExitSetUp);
    EXPECT_NE(r.err.find("Unable to open journal"), std::string::npos) << r.err;
    EXPECT_FALSE(sim.Said("the programmer opened the port")) << sim.Transcript();

    r = Run({"--no-journal", "--no-params"});
    sim.Stop();
    EXPECT_EQ(r.status, kExitProgrammed) << r.err;
    EXPECT_EQ(sim.Sim().Flash(), image);
}

struct TFaultCase {
    const char* name;
    std::vector<std::string> faults;
    bool parameters;
    int status;
    const char* outcome;
    const char* failure;
    const char* message; // the window's, on standard error and in the record
    const char* id = "QR740";
    bool identified = true; // the identification reached the programmer
    int refused = 0;        // parameter lines answered "ERROR"
};

void PrintTo(const TFaultCase& c, std::ostream* out) { *out << c.name; }

const char* const kNoAnswer = "Target Did Not Respond To Loader";
const char* const kNoParameterAnswer = "Target Did Not Respond While Loading Parameters";

const TFaultCase kFaults[] = {
    {"NakErase", {"nak-erase"}, false, 1, "failed", "erase-refused", "NAK rcvd while erasing Flash Blocks"},
    {"NakBlock", {"nak-block:2"}, false, 1, "failed", "block-refused", "NAK rcvd while Updating Flash"},
    {"SilentAfterHandshake", {"silent-after:hs"}, false, 1, "failed", "no-response", kNoAnswer, "QR740", false},
    {"SilentAfterIdentification", {"silent-after:id"}, false, 1, "failed", "no-response", kNoAnswer},
    {"SilentAfterLoader", {"silent-after:loader"}, false, 1, "failed", "no-response", kNoAnswer},
    {"SilentAfterVersion", {"silent-after:V"}, false, 1, "failed", "no-response", kNoAnswer},
    {"SilentAfterErase", {"silent-after:E"}, false, 1, "failed", "no-response", kNoAnswer},
    {"SilentAfterBlock", {"silent-after:P:1"}, false, 1, "failed", "no-response", kNoAnswer},
    {"SilentAfterRestart", {"silent-after:S"}, true, 1, "failed", "no-response", kNoParameterAnswer},
    {"BadCrcLoader", {"bad-crc:L"}, false, 1, "failed", "no-response", kNoAnswer},
    {"BadCrcVersion", {"bad-crc:V"}, false, 1, "failed", "no-response", kNoAnswer},
    {"BadCrcErase", {"bad-crc:E"}, false, 1, "failed", "no-response", kNoAnswer},
    {"BadCrcBlock", {"bad-crc:P"}, false, 1, "failed", "no-response", kNoAnswer},
    {"BadCrcRestart", {"bad-crc:S"}, true, 1, "failed", "no-response", kNoAnswer},
    {"AtSilent", {"at-silent"}, true, 1, "failed", "no-response", kNoParameterAnswer},
    {"AtError", {"at-error"}, true, 1, "failed", "parameter-refused",
     "Target Refused \"ATCODE=1\" And 3 Of 3 Parameter Lines", "QR740", true, 3},
    {"HangUpAfterBlock", {"hangup-after-block:2"}, false, 1, "failed", "port-error",
     "Error retrieving statistics (5), Input/output error"},
    {"WrongIdentification", {}, false, 1, "failed", "no-loader", "No Loader Defined", "QR999"},
};

class FlashFaults : public FlashCommand, public ::testing::WithParamInterface<TFaultCase> {};

TEST_P(FlashFaults, EndInTheirOutcomeWithTheWindowsMessage)
{
    const TFaultCase& c = GetParam();
    WriteIni(c.parameters);
    sim::Options options = SimOptions();
    options.id = c.id;
    for (const std::string& fault : c.faults)
        ASSERT_TRUE(sim::AddFault(options.faults, fault)) << fault;
    TSimRunner sim;
    ASSERT_TRUE(sim.Start(options));
    const TRunResult r = Run({"--json"});
    sim.Stop();

    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const auto controllers = r.Events("controller");
    ASSERT_EQ(controllers.size(), 1u) << r.out << sim.Transcript();
    EXPECT_EQ(controllers[0]["outcome"].toString().toStdString(), c.outcome);
    EXPECT_EQ(controllers[0]["failure"].toString().toStdString(), c.failure);
    EXPECT_EQ(controllers[0]["message"].toString().toStdString(), c.message);
    EXPECT_EQ(controllers[0]["identification"].toString().toStdString(), c.identified ? c.id : "");
    // No fault leaves a line accepted.
    EXPECT_EQ(controllers[0]["parameter_lines"].toInt(-1), 0);
    EXPECT_EQ(controllers[0]["parameter_lines_refused"].toInt(-1), c.refused);
    // Told once, on standard error and as an event.
    const std::string told = std::string("qr740-flash: COM1: ") + c.message + "\n";
    EXPECT_EQ(r.err, told);
    bool evented = false;
    for (const QJsonObject& e : r.Events("error"))
        evented = evented || e["message"].toString().toStdString() == c.message;
    EXPECT_TRUE(evented) << r.out;
    ASSERT_EQ(r.Events("done").size(), 1u);
    EXPECT_EQ(r.Events("done")[0]["exit_status"].toInt(), c.status);
}

INSTANTIATE_TEST_SUITE_P(Sim, FlashFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A gang: four ports with a faulty controller each beside two sound ones, all
// in one run. Each port ends in its own outcome, and the sound controllers are
// programmed whole, whatever their neighbours do.
TEST_F(FlashCommand, AGangKeepsEachPortsFaultToItself)
{
    const struct {
        const char* fault; // empty: a sound controller
        const char* failure;
    } ports[] = {
        {"nak-block:2", "block-refused"}, {"", ""},  {"silent-after:E", "no-response"},
        {"bad-crc:P", "no-response"},     {"", ""},  {"hangup-after-block:1", "port-error"},
    };
    std::vector<std::string> faults;
    for (const auto& port : ports)
        faults.push_back(port.fault);
    std::vector<std::unique_ptr<TSimRunner>> sims;
    const std::string names = StartGang(sims, faults);

    const TRunResult r = Run({"--ports", names, "--json"});
    for (auto& sim : sims)
        sim->Stop();

    EXPECT_EQ(r.status, kExitFailed) << r.out << r.err;
    const auto controllers = r.Events("controller");
    ASSERT_EQ(controllers.size(), std::size(ports)) << r.out;
    for (std::size_t i = 0; i < std::size(ports); ++i) {
        SCOPED_TRACE("COM" + std::to_string(i + 1));
        const QString port = QStringLiteral("COM%1").arg(i + 1);
        const auto mine = std::find_if(controllers.begin(), controllers.end(),
                                       [&](const QJsonObject& e) { return e["port"].toString() == port; });
        ASSERT_NE(mine, controllers.end());
        EXPECT_EQ((*mine)["failure"].toString().toStdString(), ports[i].failure) << r.out;
        if (!*ports[i].fault) {
            EXPECT_EQ((*mine)["outcome"].toString(), QStringLiteral("programmed"));
            EXPECT_EQ(sims[i]->Sim().Flash(), image);
            EXPECT_FALSE(sims[i]->SaidAnythingUnexpected()) << sims[i]->Transcript();
        }
    }
    const auto done = r.Events("done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["programmed"].toInt(), 2);
    EXPECT_EQ(done[0]["failed"].toInt(), 4);
}

// Another program holds the journal's write lock past the busy time-out while
// a gang of three programs: every controller is programmed in its own time, as
// if the journal were not there, and each is reported once its record is on
// the disk, after the lock went.
TEST_F(FlashCommand, AJournalLockedByAnotherProgramHoldsUpNoPort)
{
    WriteIni(false);
    std::vector<std::unique_ptr<TSimRunner>> sims;
    const std::string names = StartGang(sims, {"", "", ""});
    TJournal(dir / "journal.sqlite");
    ChildProcess holder(JOURNAL_WRITER_PATH, {(dir / "journal.sqlite").string(), "--hold-write-lock"},
                        dir / "holder.out", dir / "holder.err");
    ASSERT_TRUE(WaitUntil([&] { return dir.ReadFile("holder.out") == "held\n"; })) << dir.ReadFile("holder.err");
    const auto lockedAt = std::chrono::steady_clock::now();
    // Long enough that a port held up for one wait would miss its replies, and
    // over twice what a controller takes here on a busy machine under
    // ThreadSanitizer (2.2 s), so that such a port stands out by its duration.
    journalTiming.BusyTimeout = 5s;
    journalTiming.RetryInterval = 100ms;

    // The lock goes once every controller is programmed, and not before two
    // busy time-outs.
    std::string releasedAt;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const bool programmed = std::all_of(sims.begin(), sims.end(), [](const auto& sim) {
            return sim->Said("(block 8)");
        });
        if (releasedAt.empty() && programmed &&
            std::chrono::steady_clock::now() - lockedAt >= 2 * journalTiming.BusyTimeout) {
            releasedAt = UtcText(std::chrono::system_clock::now()).toStdString();
            holder.Signal(SIGKILL);
        }
    });
    watch.start(10);
    const TRunResult r = Run({"--ports", names, "--json"});
    for (auto& sim : sims)
        sim->Stop();

    ASSERT_FALSE(releasedAt.empty()) << r.out << r.err;
    EXPECT_EQ(r.status, kExitProgrammed) << r.out << r.err;
    const auto controllers = r.Events("controller");
    ASSERT_EQ(controllers.size(), 3u) << r.out;
    for (const QJsonObject& c : controllers) {
        EXPECT_EQ(c["outcome"].toString(), QStringLiteral("programmed"));
        EXPECT_EQ(c["recorded"], QJsonValue(true));
        EXPECT_GE(c["time"].toString().toStdString(), releasedAt) << "reported before its record was durable";
    }
    const auto records = ReadJournal(dir / "journal.sqlite");
    ASSERT_EQ(records.size(), 3u);
    for (const TJournalRecord& record : records) {
        EXPECT_EQ(record.Outcome, "programmed");
        EXPECT_LT(record.DurationMs, journalTiming.BusyTimeout.count()) << "a port waited for the journal";
    }
    for (auto& sim : sims) {
        EXPECT_EQ(sim->Sim().Flash(), image);
        EXPECT_FALSE(sim->SaidAnythingUnexpected()) << sim->Transcript();
    }
    const std::string locked = "qr740-flash: Unable to write to journal " + (dir / "journal.sqlite").string() +
                               ": database is locked (the records are kept and tried again)\n";
    EXPECT_NE(r.err.find(locked), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(locked), r.err.rfind(locked)) << "said once for the run of failures\n" << r.err;
    EXPECT_NE(r.err.find("takes records again"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Unable to open journal"), std::string::npos) << "it opened; writing waited\n" << r.err;
}

// A journal that never takes the records within the wait at the end: the run
// says so for each controller, prints the records in full on standard error,
// and ends with status 5, whatever became of the controllers.
TEST_F(FlashCommand, ExitsWithFiveAndPrintsTheRecordsTheJournalNeverTook)
{
    WriteIni(false);
    journalTiming.BusyTimeout = 200ms;
    journalTiming.RetryInterval = 50ms;
    journalTiming.FinishWait = 1s;
    const struct {
        const char* what;
        Args args;
        const char* said; // on standard output
    } cases[] = {
        {"for programs", {"--json"}, "\"recorded\":false"},
        {"for people", {}, "FW00303.bin 3.00 -> 3.03, 8 blocks sent, 4 skipped, 0 parameter lines, "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir journalDir;
        const auto file = journalDir / "journal.sqlite";
        TJournal{file};
        ChildProcess holder(JOURNAL_WRITER_PATH, {file.string(), "--hold-write-lock"}, journalDir / "holder.out",
                            journalDir / "holder.err");
        ASSERT_TRUE(WaitUntil([&] { return journalDir.ReadFile("holder.out") == "held\n"; }));
        TSimRunner sim;
        ASSERT_TRUE(sim.Start(SimOptions()));
        Args args = c.args;
        args.insert(args.end(), {"--journal", file.string()});
        const TRunResult r = Run(args);
        sim.Stop();

        EXPECT_EQ(r.status, kExitUnrecorded) << r.out << r.err;
        EXPECT_EQ(sim.Sim().Flash(), image);
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        if (c.args.empty()) {
            EXPECT_NE(r.out.find(" s; NOT RECORDED in the journal\n"), std::string::npos) << r.out;
        } else {
            ASSERT_EQ(r.Events("done").size(), 1u);
            EXPECT_EQ(r.Events("done")[0]["exit_status"].toInt(), kExitUnrecorded);
        }
        // The record waits beside the journal for the next program that
        // writes it, and is told in full.
        const std::string intro = "qr740-flash: 1 controller record could not be written to the journal " +
                                  file.string() + "; it waits in " + file.string() + "-pending-";
        const std::size_t at = r.err.find(intro);
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string inFull = ".jsonl, which the next program that writes the journal takes in; in full:\n";
        const std::size_t from = r.err.find(inFull, at);
        ASSERT_NE(from, std::string::npos) << r.err;
        const std::string line = r.err.substr(from + inFull.size(), r.err.find('\n', from + inFull.size()) - from - inFull.size());
        const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        EXPECT_EQ(record["outcome"].toString(), QStringLiteral("programmed")) << line;
        EXPECT_EQ(record["identification"].toString(), QStringLiteral("QR740")) << line;
        EXPECT_EQ(record["blocks_sent"].toInt(), 8) << line;
    }
}

// The factory server cannot be reached: said when it happens, on standard
// error and as a "journal" event, with libpq's own cause and without the
// password; and at the end, what becomes of the records left.
TEST_F(FlashCommand, SaysWhyForwardingFailsAndWhereTheRecordsWait)
{
    WriteIni(false);
    const ClosedPort closed;
    ASSERT_NE(closed.Port(), 0);
    const std::string port = std::to_string(closed.Port());
    const std::string server = "postgresql://qr740@127.0.0.1:" + port + "/factory";
    const std::string uri = "postgresql://qr740:secret@127.0.0.1:" + port + "/factory";
    journalTiming.Forwarding.RetryInterval = 50ms;
    journalTiming.Forwarding.PollInterval = 200ms;

    TSimRunner sim;
    ASSERT_TRUE(sim.Start(SimOptions()));
    const TRunResult r = Run({"--json", "--journal-server", uri});
    sim.Stop();

    EXPECT_EQ(r.status, kExitProgrammed) << r.out << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("qr740-flash: warning: the password in --journal-server can be read by every user of this "
                         "PC while the program runs; put it in ~/.pgpass, or in the file PGPASSFILE names\n"),
              std::string::npos)
        << r.err;
    const std::string refused = "qr740-flash: Journal server " + server + ": connection to server at \"127.0.0.1\", port " +
                                port + " failed: Connection refused";
    EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qr740-flash: 1 record not yet on " + server + " (Journal server " + server),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("; they stay in the journal " + (dir / "journal.sqlite").string() +
                         " and go when a program forwarding it next reaches the server\n"),
              std::string::npos)
        << r.err;
    const auto journal = r.Events("journal");
    ASSERT_EQ(journal.size(), 2u) << "the first failure, and what is left at the end\n" << r.out;
    for (const QJsonObject& e : journal) {
        EXPECT_NE(e["error"].toString().indexOf(QStringLiteral("Connection refused")), -1) << r.out.c_str();
        EXPECT_EQ(e["waiting"].toInt(), 1);
        EXPECT_EQ(e["forwarded"].toInt(), 0);
    }
    EXPECT_EQ(r.events.back()["event"].toString(), QStringLiteral("done"));
}

// What the end says is waiting is counted in the file, not taken from the
// forwarder's running tally: that one hears of a record after it is written and
// may have counted it already, and it does not see what another program on the
// bench appends while it rests after a failure.
TEST_F(FlashCommand, SaysHowManyRecordsWaitAsTheFileHoldsThem)
{
    const ClosedPort closed;
    ASSERT_NE(closed.Port(), 0);
    journalTiming.Forwarding.RetryInterval = 60s;
    const std::filesystem::path file = dir / "journal.sqlite";
    TSessionJournal journal({file, "postgresql://qr740@127.0.0.1:" + std::to_string(closed.Port()) + "/factory"},
                            journalTiming);
    const TJournalContext context{kFrontEndCommandLine, 1, "/dev/ttyUSB0", "", QStringLiteral("3.03")};
    journal.Complete({}, TControllerRecord{}, context, {});
    EXPECT_TRUE(journal.Finish().empty());
    ASSERT_TRUE(WaitUntil([&] { return !journal.ForwardingStatus()->LastError.empty(); }, 10s));
    TJournal(file).Append(JournalRecordOf(TControllerRecord{}, context));

    const std::optional<TJournalForwarderStatus> waiting = journal.WaitForForwarding(1s);
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(waiting->Waiting, 2u);
    EXPECT_NE(waiting->LastError.find("Connection refused"), std::string::npos) << waiting->LastError;
}

// --history reads without writing: a journal that is not there, or a file that
// is none, is a set-up error that names it, and stays as it was.
TEST_F(FlashCommand, HistorySaysWhatItCannotReadAndWritesNothing)
{
    {
        TJournal journal(dir / "journal.sqlite");
        journal.Append(JournalRecordOf(TControllerRecord{}, {kFrontEndCommandLine, 1, "/dev/ttyUSB0", "", "3.03"}));
    }
    dir.WriteFile("empty.sqlite", "");
    dir.WriteFile("notes.txt", "not a journal\n");
    const struct {
        const char* what;
        std::string file;
        int status;
        std::string said; // on standard error, or standard output when the status is 0
    } cases[] = {
        {"a journal", (dir / "journal.sqlite").string(), 0, "\"front_end\":\"command line\""},
        {"a misspelt path", (dir / "jornal.sqlite").string(), kExitSetUp,
         "qr740-flash: Unable to read journal " + (dir / "jornal.sqlite").string() +
             ": the file does not exist (errno 2, No such file or directory)\n"},
        {"an empty file", (dir / "empty.sqlite").string(), kExitSetUp, ": not a journal (the file is empty)\n"},
        {"text", (dir / "notes.txt").string(), kExitSetUp, ": not a journal (file is not a database)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool existed = std::filesystem::exists(c.file);
        const TRunResult r = Run({"--history", "--format", "json", "--journal", c.file});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.said), std::string::npos) << r.out << r.err;
        EXPECT_EQ(std::filesystem::exists(c.file), existed);
    }
    EXPECT_EQ(dir.ReadFile("empty.sqlite"), "");
    EXPECT_EQ(dir.ReadFile("notes.txt"), "not a journal\n");
}

// --history's filters and --summary through the command: the records a
// journal holds, read and counted without writing to it.
TEST_F(FlashCommand, HistoryFiltersAndSummaryReadTheJournalWithoutWriting)
{
    const auto file = dir / "journal.sqlite";
    {
        TJournal journal(file);
        const auto add = [&](const char* started, std::int32_t com, const char* outcome, const char* kind,
                             const char* unit) {
            TJournalRecord record =
                JournalRecordOf(TControllerRecord{}, {kFrontEndCommandLine, com, "/dev/ttyS" + std::to_string(com), "", "3.03"});
            record.Started = record.Ended = started;
            record.Identification = "QR740";
            record.Outcome = outcome;
            record.FailureKind = kind;
            record.Unit = unit;
            journal.Append(record);
        };
        add("2026-12-09T23:59:59.999Z", 1, "programmed", "", "QR000100");
        add("2026-12-10T08:00:00.000Z", 1, "failed", "no-response", "QR000101");
        add("2026-12-10T08:05:00.000Z", 1, "programmed", "", "QR000101");
        add("2026-12-10T08:10:00.000Z", 2, "programmed with parameters", "", "QR000102");
        add("2026-12-10T08:15:00.000Z", 2, "failed", "block-refused", "");
    }
    const std::string before = dir.ReadFile("journal.sqlite") + dir.ReadFile("journal.sqlite-wal");
    const auto units = [](const TRunResult& r) {
        std::string found;
        for (const QJsonObject& record : r.events)
            found += "[" + record["unit"].toString().toStdString() + "]";
        return found;
    };
    const struct {
        Args filters;
        std::string units; // of the records --history prints, in order
    } history[] = {
        {{}, "[QR000100][QR000101][QR000101][QR000102][]"},
        {{"--port", "COM1"}, "[QR000100][QR000101][QR000101]"},
        {{"--port", "/dev/ttyS2"}, "[QR000102][]"},
        {{"--outcome", "programmed"}, "[QR000100][QR000101][QR000102]"},
        {{"--outcome", "failed", "--port", "com2"}, "[]"},
        {{"--unit", "QR000101"}, "[QR000101][QR000101]"},
        {{"--unit", "QR000101", "--outcome", "failed", "--since", "2026-12-10"}, "[QR000101]"},
        {{"--identification", "QR741"}, ""},
    };
    for (const auto& c : history) {
        Args args = {"--history", "--format", "json"};
        args.insert(args.end(), c.filters.begin(), c.filters.end());
        const TRunResult r = Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(units(r), c.units) << ::testing::PrintToString(c.filters);
    }
    EXPECT_EQ(Run({"--history", "--outcome", "done"}).status, kExitUsage);
    EXPECT_EQ(Run({"--history", "--port", "COM1", "--port", "COM2"}).status, kExitUsage);
    EXPECT_EQ(Run({"--outcome", "failed"}).status, kExitUsage) << "a filter without --history or --summary";

    const TRunResult summary = Run({"--summary", "--since", "2026-12-10", "--format", "json"});
    ASSERT_EQ(summary.status, 0) << summary.err;
    ASSERT_EQ(summary.events.size(), 1u) << summary.out;
    const QJsonObject counts = summary.events[0];
    EXPECT_EQ(counts["since"].toString(), "2026-12-10T00:00:00.000Z");
    EXPECT_EQ(counts["programmed"].toInt(), 2);
    EXPECT_EQ(counts["failed"].toInt(), 2);
    EXPECT_EQ(counts["units"].toInt(), 3) << "QR000101, QR000102 and the record without a unit";
    EXPECT_EQ(counts["first_pass_units"].toInt(), 1);
    const TRunResult port = Run({"--summary", "--since", "2026-12-09", "--port", "COM1"});
    EXPECT_EQ(port.status, 0) << port.err;
    EXPECT_NE(port.out.find("COM1           2       1\n"), std::string::npos) << port.out;
    EXPECT_NE(port.out.find("First-pass yield: 50.0 % (1 of 2 units)\n"), std::string::npos) << port.out;
    // Today's span, whatever today is: these records are all older.
    const TRunResult today = Run({"--summary"});
    EXPECT_EQ(today.status, 0) << today.err;
    EXPECT_NE(today.out.find("All           0       0\n"), std::string::npos) << today.out;

    EXPECT_EQ(dir.ReadFile("journal.sqlite") + dir.ReadFile("journal.sqlite-wal"), before) << "reading wrote";
    EXPECT_EQ(Run({"--summary", "--journal", (dir / "none.sqlite").string()}).status, kExitSetUp);
    EXPECT_FALSE(std::filesystem::exists(dir / "none.sqlite"));
}

std::string Sha256Hex(const std::vector<std::uint8_t>& bytes)
{
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// A pin that the image file does not match refuses the run before any port is
// opened, whether it comes from Loader.ini or the command line; the command
// line's wins.
TEST_F(FlashCommand, RefusesAnImageThatIsNotThePinnedOneBeforeTouchingALine)
{
    const std::string right = Sha256Hex(image);
    std::string upper = right;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return char(std::toupper(c)); });
    const std::string wrong(64, 'a');
    const std::string ini = dir.ReadFile("Loader.ini");
    const struct {
        const char* what;
        std::string iniPin; // [Binary] SHA256=
        Args args;
        int status;
        std::string said;
    } cases[] = {
        {"Loader.ini's pin, another image", wrong, {}, kExitSetUp,
         "Is Not The Pinned Image: Its SHA-256 Is " + right + ", Not " + wrong + "\n"},
        {"the command line's pin, another image", "", {"--image-sha256", wrong}, kExitSetUp,
         "Its SHA-256 Is " + right + ", Not " + wrong},
        {"the command line's pin over Loader.ini's", right, {"--image-sha256", wrong}, kExitSetUp, "Not " + wrong},
        {"a pin that is no digest", "FW00303", {}, kExitSetUp, "[Binary] SHA256=FW00303 of "},
        {"--image-sha256 that is no digest", "", {"--image-sha256", right.substr(1)}, kExitUsage,
         "--image-sha256 needs the image's SHA-256"},
        // The sound ones program the controller with the pinned image. (Not a
        // short wait for no controller: a busy machine lets the wait run over,
        // and the controller on the line then comes after all.)
        {"Loader.ini's pin, the image", upper, {"--count", "1"}, kExitProgrammed, ""},
        {"the command line's pin, the image", "", {"--image-sha256", upper, "--count", "1"}, kExitProgrammed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.WriteFile("Loader.ini", ini + "[Binary]\nSHA256=" + c.iniPin + "\n");
        TSimRunner sim;
        ASSERT_TRUE(sim.Start(SimOptions()));
        const TRunResult r = Run(c.args);
        sim.Stop();
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        if (c.status == kExitProgrammed)
            EXPECT_EQ(sim.Sim().Flash(), image);
        else
            EXPECT_EQ(sim.Count("the programmer opened the port"), 0u);
    }
}

// The image file replaced between two controllers of one run: pinned, the
// second controller fails before its erase, naming both digests; not pinned,
// it is said once and the controllers from then on get the new file.
TEST_F(FlashCommand, AnImageChangedOnDiskDuringTheRunIsRefusedWhenPinnedAndSaidOnceOtherwise)
{
    WriteIni(false);
    std::vector<std::uint8_t> changed = image;
    changed[5] ^= 0x5A;
    const std::string before = Sha256Hex(image);
    const std::string after = Sha256Hex(changed);
    for (const bool pinned : {true, false}) {
        SCOPED_TRACE(pinned ? "pinned" : "not pinned");
        std::ofstream(dir / "FW00303.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        TSimRunner sim;
        ASSERT_TRUE(sim.Start(SimOptions()));
        // Replaced once the first controller is told: the simulated one then
        // keeps the line quiet for its quiet period before it announces itself
        // again, which leaves the replacement time even on a loaded machine.
        bool replaced = false;
        watch = [&](const std::string& outSoFar) {
            if (!replaced && outSoFar.find("\"event\":\"controller\"") != std::string::npos) {
                replaced = true;
                std::ofstream(dir / "FW00303.bin", std::ios::binary)
                    .write(reinterpret_cast<const char*>(changed.data()), std::streamsize(changed.size()));
            }
        };
        Args args = {"--json", "--count", pinned ? "2" : "3"};
        if (pinned)
            args.insert(args.end(), {"--image-sha256", before});
        const TRunResult r = Run(args);
        watch = {};
        sim.Stop();

        ASSERT_TRUE(replaced);
        const auto controllers = r.Events("controller");
        ASSERT_EQ(controllers.size(), pinned ? 2u : 3u) << r.out << r.err;
        EXPECT_EQ(controllers[0]["outcome"].toString(), "programmed");
        EXPECT_EQ(controllers[0]["image_sha256"].toString().toStdString(), before);
        if (pinned) {
            EXPECT_EQ(r.status, kExitFailed) << r.err;
            EXPECT_EQ(controllers[1]["outcome"].toString(), "failed");
            EXPECT_EQ(controllers[1]["failure"].toString(), "image-unusable");
            EXPECT_EQ(controllers[1]["message"].toString().toStdString(),
                      "Target Binary File " + (dir / "FW00303.bin").string() + " Has Changed: Its SHA-256 Is " +
                          after + ", Not The Pinned " + before);
            EXPECT_EQ(controllers[1]["flash_sha256"].toString(), "");
            EXPECT_EQ(sim.Count("(block 8)"), 1u) << "the second controller was never erased";
            EXPECT_EQ(sim.Sim().Flash(), image);
            EXPECT_TRUE(r.Events("image-changed").empty());
        } else {
            EXPECT_EQ(r.status, kExitProgrammed) << r.err;
            for (std::size_t i = 1; i < 3; ++i) {
                EXPECT_EQ(controllers[i]["outcome"].toString(), "programmed");
                EXPECT_EQ(controllers[i]["image_sha256"].toString().toStdString(), after);
            }
            const auto said = r.Events("image-changed");
            ASSERT_EQ(said.size(), 1u) << r.out;
            EXPECT_EQ(said[0]["image_sha256"].toString().toStdString(), after);
            EXPECT_EQ(said[0]["was"].toString().toStdString(), before);
            EXPECT_EQ(r.err, "qr740-flash: COM1: the image file has changed since the run began (SHA-256 " + after +
                                 ", was " + before + "); the controllers from here on get it as it is now\n");
            EXPECT_EQ(sim.Sim().Flash(), changed);
        }
    }
}

// [Serial Numbers]: each controller is given the series' next number, written
// into it through the parameter file and kept with its record; once the series
// is used up, the next run is refused before any port is opened.
TEST_F(FlashCommand, WritesEachControllerTheSeriesNextNumber)
{
    dir.WriteFile("serial.par", "000={serial}\nT12\n");
    dir.WriteFile("Loader.ini", "[Ports]\nCOM1=" + (dir / "ttyQR740").string() +
                                    "\n[Loader]\nQR740=qr740.ldr\n[Binary]\nQR 740=FW00303\n"
                                    "[Load Parameters]\nParameter File=serial\n"
                                    "[Serial Numbers]\nFormat=QR%06d\nFirst=41\nLast=42\n");
    TSimRunner sim;
    ASSERT_TRUE(sim.Start(SimOptions()));
    TRunResult r = Run({"--count", "2", "--json"});
    sim.Stop();

    EXPECT_EQ(r.status, kExitProgrammed) << r.out << r.err;
    EXPECT_EQ(sim.Sim().ParameterLines(),
              (std::vector<std::string>{"ATCODE=1", "ATACCW=QR000041", "ATPILT12", "ATCODE=1", "ATACCW=QR000042",
                                        "ATPILT12"}));
    const auto controllers = r.Events("controller");
    ASSERT_EQ(controllers.size(), 2u) << r.out;
    EXPECT_EQ(controllers[0]["unit"].toString(), QStringLiteral("QR000041"));
    EXPECT_EQ(controllers[1]["unit"].toString(), QStringLiteral("QR000042"));
    std::vector<std::string> units;
    for (const TJournalRecord& record : ReadJournal(dir / "journal.sqlite"))
        units.push_back(record.Unit);
    std::sort(units.begin(), units.end());
    EXPECT_EQ(units, (std::vector<std::string>{"QR000041", "QR000042"}));

    // The port is not even opened for a series that has nothing left to give.
    TSimRunner again;
    ASSERT_TRUE(again.Start(SimOptions()));
    r = Run({});
    again.Stop();
    EXPECT_EQ(r.status, kExitSetUp) << r.out << r.err;
    EXPECT_NE(r.err.find("the serial number series QR%06d (41 to 42) of [Serial Numbers] is used up"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(again.Said("the programmer opened the port")) << again.Transcript();
    EXPECT_EQ(ReadJournal(dir / "journal.sqlite").size(), 2u);
}

// A number goes to the unit that gets it: a controller that fails at its
// erase takes none, and the next controller gets the number it would have
// had. --summary then shows the series.
TEST_F(FlashCommand, AControllerThatFailsBeforeItsNumberIsNeededTakesNone)
{
    dir.WriteFile("serial.par", "000={serial}\nT12\n");
    dir.WriteFile("Loader.ini", "[Ports]\nCOM1=" + (dir / "ttyQR740").string() +
                                    "\n[Loader]\nQR740=qr740.ldr\n[Binary]\nQR 740=FW00303\n"
                                    "[Load Parameters]\nParameter File=serial\n"
                                    "[Serial Numbers]\nFormat=QR%06d\nFirst=41\nLast=50\n");
    {
        sim::Options refusing = SimOptions();
        refusing.faults.nakErase = true;
        TSimRunner sim;
        ASSERT_TRUE(sim.Start(refusing));
        const TRunResult r = Run({"--count", "1", "--json"});
        sim.Stop();
        EXPECT_EQ(r.status, kExitFailed) << r.out << r.err;
        EXPECT_TRUE(sim.Sim().ParameterLines().empty());
    }
    TSimRunner sim;
    ASSERT_TRUE(sim.Start(SimOptions()));
    const TRunResult r = Run({"--count", "1", "--json"});
    sim.Stop();
    EXPECT_EQ(r.status, kExitProgrammed) << r.out << r.err;
    EXPECT_EQ(sim.Sim().ParameterLines(), (std::vector<std::string>{"ATCODE=1", "ATACCW=QR000041", "ATPILT12"}));

    const auto records = ReadJournal(dir / "journal.sqlite");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].FailureKind, "erase-refused");
    EXPECT_EQ(records[0].Unit, "");
    EXPECT_EQ(records[1].Unit, "QR000041");
    EXPECT_EQ(records[1].UnitLine, "acknowledged");

    const TRunResult summary = Run({"--summary", "--format", "json"});
    const QJsonObject series = QJsonDocument::fromJson(QByteArray::fromStdString(summary.out)).object()["series"].toObject();
    EXPECT_EQ(series["given"].toInt(), 1) << summary.out;
    EXPECT_EQ(series["void"].toArray().size(), 0) << summary.out;
    EXPECT_EQ(series["next"].toString(), QStringLiteral("QR000042")) << summary.out;
    EXPECT_EQ(series["left"].toInt(), 9) << summary.out;
}

// Two copies of one program folder, each with its own journal, on one series
// kept by the journal server, programming units in turns: no number is given
// twice, and the server's blocks and the records agree. With the server
// stopped, both benches go on from their blocks, and once a bench's are used
// up its next controller fails untouched; with the server back, it goes on.
TEST_F(FlashCommand, BenchesOnOneServerSeriesNeverGiveANumberTwice)
{
    if (const std::string reason = PgServer::MissingReason(); !reason.empty())
        GTEST_SKIP() << reason;
    PgServer server;
    const std::string uri = server.CreateDatabase("factory");
    journalTiming.Forwarding.RetryInterval = 100ms;
    ScratchDir other;
    const auto writeBench = [&](const std::filesystem::path& bench) {
        if (bench != dir.Path())
            std::filesystem::copy_file(dir / "FW00303.bin", bench / "FW00303.bin");
        std::ofstream(bench / "qr740.ldr") << "a small target loader";
        std::ofstream(bench / "serial.par") << "000={serial}\n";
        std::ofstream(bench / "Loader.ini")
            << "[Ports]\nCOM1=" + (dir / "ttyQR740").string() +
                   "\n[Loader]\nQR740=qr740.ldr\n[Binary]\nQR 740=FW00303\n"
                   "[Load Parameters]\nParameter File=serial\n"
                   "[Serial Numbers]\nFormat=QR%06d\nFirst=1\nLast=999\nBlock=2\n"
                   "[Journal]\nServer=" + uri + "\n";
    };
    writeBench(dir.Path());
    writeBench(other.Path());
    std::vector<std::string> sent;
    const auto programOne = [&](const std::filesystem::path& bench, int expected) {
        folder = bench;
        TSimRunner sim;
        EXPECT_TRUE(sim.Start(SimOptions()));
        const TRunResult r = Run({"--count", "1", "--json"});
        sim.Stop();
        EXPECT_EQ(r.status, expected) << r.out << r.err;
        for (const std::string& line : sim.Sim().ParameterLines())
            if (line != "ATCODE=1")
                sent.push_back(line);
        return sim.Said("frame 'E'");
    };
    for (int turn = 0; turn < 3; ++turn) {
        programOne(dir.Path(), kExitProgrammed);
        programOne(other.Path(), kExitProgrammed);
    }
    std::set<std::string> distinct(sent.begin(), sent.end());
    EXPECT_EQ(distinct.size(), 6u) << "a number given twice";

    // Each bench's units lie in the blocks the server says it holds.
    const auto blocks = server.Query(uri, "SELECT journal_id, first, last FROM qr740_unit_blocks ORDER BY first");
    std::map<std::string, std::vector<std::pair<int, int>>> held;
    for (const auto& row : blocks)
        held[row[0]].emplace_back(std::stoi(row[1]), std::stoi(row[2]));
    EXPECT_EQ(held.size(), 2u);
    for (const auto& bench : {dir.Path(), other.Path()}) {
        const auto records = ReadJournal(bench / "journal.sqlite");
        ASSERT_EQ(records.size(), 3u);
        TJournal journal(bench / "journal.sqlite");
        const auto& own = held[journal.JournalId()];
        for (const TJournalRecord& record : records) {
            const int number = std::stoi(record.Unit.substr(2));
            EXPECT_TRUE(std::any_of(own.begin(), own.end(), [&](const auto& b) {
                return number >= b.first && number <= b.second;
            })) << record.Unit << " is not in its bench's blocks";
        }
    }

    // The server stops: a bench gives what its blocks still hold, then fails
    // its controller before the erase, and goes on when the server is back.
    server.Stop();
    const TUnitSeries series{"QR%06d", 1, 999};
    const std::int64_t otherLeft = UnitsLeftIn(other / "journal.sqlite", series, TUnitSource::ServerBlocks);
    EXPECT_GT(otherLeft, 0) << "a bench asks for its next block before its last is used up";
    if (otherLeft > 0)
        programOne(other.Path(), kExitProgrammed);
    const std::int64_t left = UnitsLeftIn(dir / "journal.sqlite", series, TUnitSource::ServerBlocks);
    for (std::int64_t i = 0; i < left; ++i)
        programOne(dir.Path(), kExitProgrammed);
    EXPECT_FALSE(programOne(dir.Path(), kExitFailed)) << "erased without a number to give";
    const auto failed = ReadJournal(dir / "journal.sqlite").back();
    EXPECT_EQ(failed.FailureKind, "serial-unavailable");
    EXPECT_EQ(failed.Reached, "versions read");
    server.Start();
    programOne(dir.Path(), kExitProgrammed);
    distinct = std::set<std::string>(sent.begin(), sent.end());
    EXPECT_EQ(distinct.size(), sent.size()) << "a number given twice";
}

// Labels on a pipe, written as an operator scans them, after the gang's
// controllers have identified themselves: each port says it waits for one,
// each controller takes one, each label goes once, and the run ends with the
// labels.
TEST_F(FlashCommand, LabelsUnitsFromAPipeAcrossAGang)
{
    dir.WriteFile("label.par", "000={serial}\n");
    std::vector<std::unique_ptr<TSimRunner>> sims;
    const std::string names = StartGang(sims, {"", ""});
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    in = pipe[0];
    bool written = false;
    watch = [&](const std::string& out) {
        std::size_t waiting = 0;
        for (std::size_t at = 0; (at = out.find("\"event\":\"waiting-for-unit\"", at)) != std::string::npos; ++at)
            ++waiting;
        if (written || waiting < 2)
            return;
        written = true;
        // Blanks around a label and blank lines are no part of any label.
        const std::string labels = "  LBL-A \r\n\n\t\nLBL-B";
        EXPECT_EQ(::write(pipe[1], labels.data(), labels.size()), ssize_t(labels.size()));
        ::close(pipe[1]);
    };
    const TRunResult r = Run({"--ports", names, "--params", (dir / "label.par").string(), "--json", "--units", "-"});
    for (auto& sim : sims)
        sim->Stop();
    if (!written)
        ::close(pipe[1]);
    ::close(pipe[0]);

    EXPECT_TRUE(written) << r.out;
    EXPECT_EQ(r.status, kExitProgrammed) << r.out << r.err;
    for (const QJsonObject& e : r.Events("waiting-for-unit"))
        EXPECT_EQ(e["text"].toString(), QStringLiteral("waiting for a unit label"));
    std::map<QString, QString> unitOfPort;
    for (const QJsonObject& e : r.Events("controller")) {
        EXPECT_EQ(e["outcome"].toString(), QStringLiteral("programmed with parameters"));
        EXPECT_TRUE(unitOfPort.emplace(e["port"].toString(), e["unit"].toString()).second) << r.out;
    }
    ASSERT_EQ(unitOfPort.size(), 2u) << r.out;
    std::vector<std::string> given;
    for (std::size_t i = 0; i < sims.size(); ++i) {
        const QString unit = unitOfPort[QStringLiteral("COM%1").arg(i + 1)];
        given.push_back(unit.toStdString());
        // The label a port's record carries is the one written into its unit.
        EXPECT_EQ(sims[i]->Sim().ParameterLines(), (std::vector<std::string>{"ATCODE=1", "ATACCW=" + given.back()}));
    }
    std::sort(given.begin(), given.end());
    EXPECT_EQ(given, (std::vector<std::string>{"LBL-A", "LBL-B"}));
    std::vector<std::string> recorded;
    for (const TJournalRecord& record : ReadJournal(dir / "journal.sqlite"))
        recorded.push_back(record.Unit);
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded, given);
}

// Labels scanned beyond the run's --count are said at its end: each stands for a
// unit someone believes programmed.
TEST_F(FlashCommand, SaysWhichLabelsTheRunDidNotUse)
{
    WriteIni(false);
    dir.WriteFile("labels.txt", "A-1\nA-2\nA-3\n");
    TSimRunner sim;
    ASSERT_TRUE(sim.Start(SimOptions()));
    const TRunResult r = Run({"--count", "1", "--units", (dir / "labels.txt").string()});
    sim.Stop();

    EXPECT_EQ(r.status, kExitProgrammed) << r.out << r.err;
    EXPECT_NE(r.out.find(" unit A-1 programmed;"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "qr740-flash: 2 unit labels were not used: A-2, A-3\n");
}

// A controller that identifies itself once the labels have ended is refused
// before its flash is touched, and no port takes another.
TEST_F(FlashCommand, RefusesAControllerWhenTheLabelsHaveEnded)
{
    dir.WriteFile("labels.txt", "ONLY-1\n");
    std::vector<std::unique_ptr<TSimRunner>> sims;
    const std::string names = StartGang(sims, {"", ""});
    const TRunResult r = Run({"--ports", names, "--units", (dir / "labels.txt").string()});
    for (auto& sim : sims)
        sim->Stop();

    // Both controllers announce themselves at once; which one wins the label
    // is the race of their handshakes.
    const std::size_t labelled = r.out.find(" unit ONLY-1 programmed;");
    EXPECT_NE(labelled, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" unit ONLY-1 ", labelled + 1), std::string::npos) << r.out;
    std::size_t programmedFlashes = 0;
    for (auto& sim : sims)
        programmedFlashes += sim->Sim().Flash() == image;
    if (r.status == kExitFailed) {
        EXPECT_NE(r.err.find(": No Unit Label Left\n"), std::string::npos) << r.err;
        EXPECT_EQ(programmedFlashes, 1u);
    } else {
        // The other port's controller came after the labels ended: not taken.
        EXPECT_EQ(r.status, kExitProgrammed) << r.out << r.err;
    }
    EXPECT_EQ(sims[0]->Count("(block 8)") + sims[1]->Count("(block 8)"), 1u);
}

} // namespace
