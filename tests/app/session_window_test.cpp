// The whole program against the simulated controller: the real window on the
// offscreen platform, its settings file naming the simulator's line as COM1.

#include <file_size_limit.h>
#include "journal.h"
#include "loader.h"
#include "recording_sink.h"

#include "../sim/sim_runner.h"

#include <closed_port.h>
#include <pty_pair.h>
#include <scratch_dir.h>
#include <wait.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <fstream>

using namespace std::chrono_literals;

namespace {

class WindowOnSimulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 24; ++i) {
            const bool blank = i % 3 == 1;
            for (int k = 0; k < 256; ++k)
                image.push_back(blank ? 0xFF : std::uint8_t(i + k));
        }
        std::ofstream(dir / "FW00303.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        dir.WriteFile("qr740.ldr", "a small target loader");
        dir.WriteFile("bench.par", "000=25\n102 7\nT12\n");
        dir.WriteFile("Loader.ini", "[Ports]\nCOM1=" + (dir / "ttyQR740").string() +
                                        "\n[Auto Mode]\nAuto=1\n"
                                        "[Load Parameters]\nParameter File=bench\n"
                                        "[Binary]\nQR 740=FW00303\n"
                                        "[Loader]\nQR740=qr740.ldr\n");
        sim::Options options;
        options.link = dir / "ttyQR740";
        options.fwVersion = 250;
        options.flashEnd = 0x4000 + 24 * 256;
        // A session ends once the line has been quiet, so that a second one
        // can follow the reset.
        options.quietPeriod = kTestQuietPeriod;
        ASSERT_TRUE(sim.Start(options));
    }

    std::unique_ptr<TfmLoader> Create()
    {
        TLoaderEnvironment environment;
        environment.folder = QString::fromStdString(dir.Path().string());
        environment.pause = [this](std::chrono::milliseconds period) { pauses.push_back(period); };
        environment.timing.ResetPause = 3ms;
        environment.timing.RestartPause = 2ms;
        environment.timing.ParameterPortPause = 1ms;
        environment.sessionPaused = [this](std::chrono::milliseconds period) { pauses.push_back(period); };
        auto window = std::make_unique<TfmLoader>(std::move(environment));
        window->Session->Conversation().SetReplyTimeout(3s);
        return window;
    }

    bool WaitForState(TfmLoader& window, const QString& text)
    {
        return WaitUntil([&] { return window.lState->text() == text || !sink.boxes.empty(); }, 20s) &&
               window.lState->text() == text;
    }

    ScratchDir dir;
    TSimRunner sim;
    TRecordingSink sink;
    std::vector<std::uint8_t> image;
    std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(WindowOnSimulator, ProgramsAndLoadsParametersThenRunsAgainAfterReset)
{
    auto window = Create();
    ASSERT_TRUE(window->cbAuto->isChecked());

    ASSERT_TRUE(WaitForState(*window, QStringLiteral("Parameter Load Complete")))
        << sim.Transcript() << (sink.boxes.empty() ? "" : sink.boxes[0].text.toStdString());
    EXPECT_EQ(window->eLdrVersion->text(), QStringLiteral("LDR 1.00"));
    EXPECT_EQ(window->eCurrentVersion->text(), QStringLiteral("2.50"));
    EXPECT_EQ(window->pgUpload->Progress(), window->pgUpload->MaxValue());
    EXPECT_FALSE(window->bGo->isEnabled());
    EXPECT_EQ(window->ProgPort.Baudrate(), br19200);

    // Reset Loader: back to the handshake at 9600 baud, and the controller,
    // started again, is programmed a second time.
    window->bResetLoader->click();
    EXPECT_EQ(window->lState->text(), QStringLiteral("Waiting for Target"));
    EXPECT_TRUE(window->eLdrVersion->text().isEmpty());
    EXPECT_TRUE(window->eCurrentVersion->text().isEmpty());
    EXPECT_EQ(window->pgUpload->Progress(), 0);
    EXPECT_EQ(window->ProgPort.Baudrate(), br9600);
    ASSERT_TRUE(WaitUntil([&] { return sim.Count("session complete") >= 1; }, 20s)) << sim.Transcript();
    ASSERT_TRUE(WaitForState(*window, QStringLiteral("Parameter Load Complete"))) << sim.Transcript();
    EXPECT_TRUE(sink.boxes.empty());

    window->close();
    sim.Stop();
    EXPECT_EQ(sim.Sim().Flash(), image);
    EXPECT_EQ(sim.Count("<- \"ATPILT12\""), 2u);
    EXPECT_FALSE(sim.SaidAnythingUnexpected()) << sim.Transcript();

    // Both controllers are in the journal, in the program's folder.
    const auto records = TJournal(dir / "journal.sqlite").Records();
    ASSERT_EQ(records.size(), 2u);
    for (const TJournalRecord& j : records) {
        EXPECT_EQ(j.Outcome, "programmed with parameters");
        EXPECT_EQ(j.FrontEnd, "window");
        EXPECT_EQ(j.ComNumber, 1);
        EXPECT_EQ(j.DevicePath, (dir / "ttyQR740").string());
        EXPECT_EQ(j.VersionBefore, "2.50");
        EXPECT_EQ(j.VersionToInstall, "Unknown");
        EXPECT_EQ(j.BlocksExamined, 24);
        EXPECT_EQ(j.BlocksSent, 16);
        EXPECT_EQ(j.ParameterLinesSent, 3);
    }
}

// A reset in the middle of programming, and a disk that fills up: the record
// says the controller was interrupted; the next controller, whose record can
// be kept neither in the journal nor beside it, is left untouched, and the
// operator is told once of the journal and once of the controller. Once the
// disk takes records again, the next controller is programmed and every
// record is written.
TEST_F(WindowOnSimulator, RecordsAResetControllerAndKeepsARecordUntilTheJournalTakesIt)
{
    // At the line's own pace, so that the reset comes between blocks.
    sim.Stop();
    TSimRunner paced;
    sim::Options options;
    options.link = dir / "ttyQR740";
    options.fwVersion = 250;
    options.flashEnd = 0x4000 + 24 * 256;
    options.quietPeriod = kTestQuietPeriod;
    options.pace = true;
    ASSERT_TRUE(paced.Start(options));
    auto window = Create();
    ASSERT_TRUE(WaitUntil([&] { return paced.Count("(block ") >= 1; }, 20s)) << paced.Transcript();
    window->bResetLoader->click();
    // Written on the journal's own thread, over the record under way; the next
    // controller's may follow it at once.
    ASSERT_TRUE(WaitUntil([&] {
        const auto records = ReadJournal(dir / "journal.sqlite");
        return !records.empty() && records[0].Outcome == "interrupted";
    }));
    EXPECT_EQ(ReadJournal(dir / "journal.sqlite")[0].Message, "Reset Loader");

    // The disk fills up: the next record can be written nowhere.
    const std::size_t erases = paced.Count("<- frame 'E'");
    {
        TFileSizeLimit full(1);
        ASSERT_TRUE(WaitUntil([&] { return sink.boxes.size() >= 2; }, 30s)) << paced.Transcript();
        RunEventsFor(100ms);
        EXPECT_EQ(paced.Count("<- frame 'E'"), erases) << "the controller was left untouched";
    }
    ASSERT_EQ(sink.boxes.size(), 2u) << ::testing::PrintToString(sink.Texts());
    const std::string unwritable = "Unable to write to journal " + (dir / "journal.sqlite").string() + ": ";
    EXPECT_EQ(sink.boxes[0].kind, TShownBox::Error);
    EXPECT_EQ(sink.Texts()[0].rfind(unwritable, 0), 0u) << sink.Texts()[0];
    EXPECT_EQ(sink.Texts()[1].rfind("Controller Left Untouched, Its Record Could Not Be Kept: " + unwritable, 0), 0u)
        << sink.Texts()[1];
    ASSERT_TRUE(WaitUntil([&] { return window->lState->text() == QStringLiteral("Parameter Load Complete"); }, 30s))
        << paced.Transcript();
    window->close();
    paced.Stop();
    EXPECT_EQ(paced.Sim().Flash(), image);
    EXPECT_EQ(sink.boxes.size(), 2u);
    const auto records = ReadJournal(dir / "journal.sqlite");
    ASSERT_EQ(records.size(), 3u) << "the earlier record stays, and the others are written once the disk takes them";
    EXPECT_EQ(records[1].Outcome, "failed");
    EXPECT_EQ(records[1].FailureKind, "journal-unavailable");
    EXPECT_EQ(records[1].Reached, "versions read");
    EXPECT_EQ(records[2].Outcome, "programmed with parameters");
}

// A controller that answers every parameter line "ERROR": the whole file goes
// out as usual, the window says the load is complete and then, in an "Error"
// box, what was refused; the record says the controller failed.
TEST_F(WindowOnSimulator, RefusedParametersShowTheCompletionThenTheRefusal)
{
    sim.Stop();
    TSimRunner refusing;
    sim::Options options;
    options.link = dir / "ttyQR740";
    options.flashEnd = 0x4000 + 24 * 256;
    options.quietPeriod = kTestQuietPeriod;
    options.faults.atError = true;
    ASSERT_TRUE(refusing.Start(options));
    auto window = Create();
    ASSERT_TRUE(WaitUntil([&] { return !sink.boxes.empty(); }, 20s)) << refusing.Transcript();
    RunEventsFor(100ms);
    EXPECT_EQ(sink.Texts(), std::vector<std::string>{"Target Refused \"ATCODE=1\" And 3 Of 3 Parameter Lines"});
    EXPECT_EQ(sink.boxes[0].kind, TShownBox::Error);
    EXPECT_EQ(window->lState->text(), QStringLiteral("Parameter Load Complete"));
    window->close();
    refusing.Stop();
    EXPECT_EQ(refusing.Sim().ParameterLines(),
              (std::vector<std::string>{"ATCODE=1", "ATACCW=25", "ATSPNS 7", "ATPILT12"}));

    const auto records = TJournal(dir / "journal.sqlite").Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Outcome, "failed");
    EXPECT_EQ(records[0].FailureKind, "parameter-refused");
    EXPECT_EQ(records[0].Message, "Target Refused \"ATCODE=1\" And 3 Of 3 Parameter Lines");
    EXPECT_EQ(records[0].ParameterLinesSent, 0);
}

// A barcode scanner types into whatever has the focus and ends with Enter: the
// window's Unit field has it from the start, and the next controller's record
// carries the label, after which the field is clear for the next.
TEST_F(WindowOnSimulator, AScannedLabelGoesWithTheNextController)
{
    auto window = Create();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return window->isActiveWindow(); }));
    ASSERT_EQ(QApplication::focusWidget(), window->eUnit);
    // The first controller finds the field empty.
    ASSERT_TRUE(WaitForState(*window, QStringLiteral("Parameter Load Complete"))) << sim.Transcript();
    for (const QChar c : QStringLiteral("UNIT-0042")) {
        QKeyEvent press(QEvent::KeyPress, c.toUpper().unicode(), Qt::NoModifier, QString(c));
        QApplication::sendEvent(QApplication::focusWidget(), &press);
    }
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(QApplication::focusWidget(), &enter);
    EXPECT_EQ(window->eUnit->text(), QStringLiteral("UNIT-0042"));

    window->bResetLoader->click();
    ASSERT_TRUE(WaitUntil([&] { return sim.Count("session complete") >= 1; }, 20s)) << sim.Transcript();
    ASSERT_TRUE(WaitForState(*window, QStringLiteral("Parameter Load Complete"))) << sim.Transcript();
    window->close();
    EXPECT_TRUE(window->eUnit->text().isEmpty()) << "cleared once its controller ended";
    sim.Stop();

    const auto records = TJournal(dir / "journal.sqlite").Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Unit, "");
    EXPECT_EQ(records[1].Unit, "UNIT-0042");
    EXPECT_EQ(records[1].Outcome, "programmed with parameters");
    EXPECT_TRUE(sink.boxes.empty());
}

// [Serial Numbers]: each controller gets the series' next number, written into
// it through the parameter file's placeholder and shown in the Unit field; a
// series used up is said when the window starts.
TEST_F(WindowOnSimulator, WritesEachUnitTheNextSerialNumber)
{
    dir.WriteFile("bench.par", "000={serial}\n102 7\n");
    dir.WriteFile("Loader.ini", dir.ReadFile("Loader.ini") + "[Serial Numbers]\nFormat=QR%06d\nFirst=41\nLast=42\n");
    auto window = Create();
    ASSERT_TRUE(WaitForState(*window, QStringLiteral("Parameter Load Complete"))) << sim.Transcript();
    EXPECT_EQ(window->eUnit->text(), QStringLiteral("QR000041"));
    window->bResetLoader->click();
    ASSERT_TRUE(WaitUntil([&] { return sim.Count("session complete") >= 1; }, 20s)) << sim.Transcript();
    ASSERT_TRUE(WaitForState(*window, QStringLiteral("Parameter Load Complete"))) << sim.Transcript();
    EXPECT_EQ(window->eUnit->text(), QStringLiteral("QR000042"));
    EXPECT_TRUE(sink.boxes.empty()) << sink.Texts()[0];
    window->close();
    sim.Stop();
    EXPECT_EQ(sim.Count("<- \"ATACCW=QR000041\""), 1u) << sim.Transcript();
    EXPECT_EQ(sim.Count("<- \"ATACCW=QR000042\""), 1u);

    const auto records = TJournal(dir / "journal.sqlite").Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Unit, "QR000041");
    EXPECT_EQ(records[1].Unit, "QR000042");

    auto next = Create();
    ASSERT_FALSE(sink.Texts().empty());
    EXPECT_EQ(sink.Texts()[0], "Serial Number Series QR%06d Is Used Up");
    next->close();
}

// A journal that cannot be opened at all: one box at start, and programming
// goes on.
TEST_F(WindowOnSimulator, ProgramsWithAJournalThatCannotBeOpened)
{
    dir.WriteFile("not-a-folder", "");
    std::string ini = dir.ReadFile("Loader.ini");
    ini += "[Journal]\nFile=not-a-folder/journal.sqlite\n";
    dir.WriteFile("Loader.ini", ini);
    auto window = Create();
    ASSERT_EQ(sink.boxes.size(), 1u);
    EXPECT_EQ(sink.Texts()[0].rfind("Unable to open journal " + (dir / "not-a-folder" / "journal.sqlite").string(), 0),
              0u)
        << sink.Texts()[0];
    ASSERT_TRUE(WaitUntil([&] { return window->lState->text() == QStringLiteral("Parameter Load Complete"); }, 20s))
        << sim.Transcript();
    EXPECT_EQ(sink.boxes.size(), 1u);
    window->close();
    sim.Stop();
    EXPECT_EQ(sim.Sim().Flash(), image);
}

// An adapter pulled out, and plugged in again a moment later, as between
// controllers on a bench or in the middle of one: the lost line is reported
// once, and the next controller is served without Reset Loader.
TEST(WindowUnplugged, TheNextControllerIsServedOnceTheAdapterIsBack)
{
    struct TCase {
        const char* What;
        bool autoProgram;
        bool parameters;
        const char* idle;      // the state in which the adapter goes; empty: no controller yet
        const char* nextState; // what the next controller reaches by itself
        const char* lostState; // what is shown while the adapter is out
        bool paced = false;    // the controller takes the line's time, so that it can be caught at work
    };
    const TCase cases[] = {
        {"waiting for a target", true, false, "", "Flash Update Complete", "Waiting for Target"},
        // The controller's session ends with the line: no Upload Now is waited for.
        {"waiting for Upload Now", false, false, "Press Upload Now to Start", "Press Upload Now to Start",
         "Waiting for Target"},
        {"after the flash update", true, false, "Flash Update Complete", "Flash Update Complete",
         "Flash Update Complete"},
        {"after the parameters", true, true, "Parameter Load Complete", "Parameter Load Complete",
         "Parameter Load Complete"},
        // No time-out and no reset follow: the one report is all.
        {"while programming", true, false, "Programming Flash", "Flash Update Complete", "Waiting for Target", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        ScratchDir dir;
        TRecordingSink sink;
        std::vector<std::uint8_t> image(4 * 256);
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = std::uint8_t(i * 7);
        std::ofstream(dir / "FW00303.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        dir.WriteFile("qr740.ldr", "a small target loader");
        dir.WriteFile("bench.par", "000=25\n");
        dir.WriteFile("Loader.ini", "[Ports]\nCOM1=" + (dir / "ttyQR740").string() +
                                        "\n[Auto Mode]\nAuto=" + (c.autoProgram ? "1" : "0") +
                                        "\n[Load Parameters]\nParameter File=" +
                                        (c.parameters ? "bench" : "") +
                                        "\n[Binary]\nQR 740=FW00303\n[Loader]\nQR740=qr740.ldr\n");
        sim::Options options;
        options.link = dir / "ttyQR740";
        options.flashEnd = 0x4000 + std::uint32_t(image.size());
        // The line comes back once it has been quiet this long.
        options.quietPeriod = kTestQuietPeriod;
        options.pace = c.paced;
        TSimRunner sim;
        auto quietLine = std::make_unique<PtyPair>(dir / "ttyQR740");
        if (*c.idle != '\0') {
            quietLine.reset();
            ASSERT_TRUE(sim.Start(options));
        }

        TLoaderEnvironment environment;
        environment.folder = QString::fromStdString(dir.Path().string());
        environment.pause = [](std::chrono::milliseconds) {};
        environment.timing.ResetPause = 3ms;
        environment.timing.RestartPause = 2ms;
        environment.timing.ParameterPortPause = 1ms;
        TfmLoader window(std::move(environment));
        window.Session->Conversation().SetReplyTimeout(3s);
        if (*c.idle != '\0') {
            ASSERT_TRUE(WaitUntil([&] { return window.lState->text() == QLatin1String(c.idle); }, 20s))
                << window.lState->text().toStdString() << "\n" << sim.Transcript();
            sim.Unplug();
        } else {
            ASSERT_EQ(window.lState->text(), QStringLiteral("Waiting for Target"));
            quietLine->HangUp();
        }
        ASSERT_TRUE(WaitUntil([&] { return !window.ProgPort.IsOpen(); }, 10s));
        EXPECT_EQ(sink.boxes.size(), 1u);
        EXPECT_EQ(window.lState->text().toStdString(), c.lostState);
        EXPECT_FALSE(window.Session->Conversation().TimeOutArmed());
        // The adapter is back: a simulated controller on a new line.
        if (quietLine) {
            quietLine.reset();
            ASSERT_TRUE(sim.Start(options));
        }
        ASSERT_TRUE(WaitUntil([&] { return sim.Count("session complete") >= (*c.idle ? 1u : 0u) &&
                                           window.lState->text() == QLatin1String(c.nextState) &&
                                           window.ProgPort.IsOpen(); },
                              20s))
            << window.lState->text().toStdString() << "\n" << sim.Transcript();
        ASSERT_EQ(sink.boxes.size(), 1u) << ::testing::PrintToString(sink.Texts());
        EXPECT_EQ(sink.boxes[0].kind, TShownBox::Exception);
        EXPECT_EQ(sink.boxes[0].text.toStdString(), "Error retrieving statistics (5), Input/output error.");
        window.close();
        sim.Stop();
        if (c.autoProgram) {
            EXPECT_EQ(sim.Sim().Flash(), image);
        }
        EXPECT_FALSE(sim.SaidAnythingUnexpected()) << sim.Transcript();
    }
}

// The adapter's device comes back while its port is looked for: opened as soon
// as it appears, not at the next of the once-a-second looks.
TEST(WindowUnplugged, AnAdapterPluggedInAgainIsOpenedAsSoonAsItAppears)
{
    ScratchDir dir;
    TRecordingSink sink;
    dir.WriteFile("Loader.ini", "[Ports]\nCOM1=" + (dir / "ttyQR740").string() + "\n");
    auto line = std::make_unique<PtyPair>(dir / "ttyQR740");
    TLoaderEnvironment environment;
    environment.folder = QString::fromStdString(dir.Path().string());
    environment.pause = [](std::chrono::milliseconds) {};
    // A fallback too slow to be what finds it.
    environment.timing.PortSearch = 60s;
    TfmLoader window(std::move(environment));
    ASSERT_TRUE(window.ProgPort.IsOpen());

    line->HangUp();
    ASSERT_TRUE(WaitUntil([&] { return window.Session->LookingForPort(); }, 10s));
    line.reset();
    RunEventsFor(100ms);
    ASSERT_FALSE(window.ProgPort.IsOpen());
    PtyPair again(dir / "ttyQR740");
    ASSERT_TRUE(WaitUntil([&] { return window.ProgPort.IsOpen(); }, 20s));
    EXPECT_FALSE(window.Session->LookingForPort());
    EXPECT_EQ(window.lState->text(), QStringLiteral("Waiting for Target"));
    EXPECT_EQ(sink.boxes.size(), 1u) << "the lost line, once";
}

// Today's counts under the gauge, from the journal: the records of earlier
// days are not counted, each controller's record counts once written, and a
// controller left erased by its failure is said apart.
TEST_F(WindowOnSimulator, ShowsTodaysCountsUnderTheGauge)
{
    {
        TJournal journal(dir / "journal.sqlite");
        const auto add = [&](std::chrono::system_clock::time_point started, const char* outcome,
                             const char* reached = "") {
            TJournalRecord record = JournalRecordOf(TControllerRecord{}, {kFrontEndWindow, 1, "/dev/ttyS0", "", "3.03"});
            record.Started = record.Ended = JournalTime(started);
            record.Outcome = outcome;
            record.Reached = reached;
            journal.Append(record);
        };
        const auto now = std::chrono::system_clock::now();
        add(now, "failed", "erased");
        add(now, "programmed");
        add(now, "programmed with parameters");
        add(now - std::chrono::hours(48), "failed");
    }
    const auto text = [](TfmLoader& window) { return window.lJournal->toolTip(); };
    auto window = Create();
    ASSERT_TRUE(WaitForState(*window, QStringLiteral("Parameter Load Complete"))) << sim.Transcript();
    EXPECT_TRUE(WaitUntil([&] { return text(*window) == QStringLiteral("Today: 3 programmed, 1 failed (1 left erased)"); }, 10s))
        << text(*window).toStdString();
    // The controller's session ends with Reset Loader; the count follows once
    // the next controller has announced itself, a quiet period on.
    window->bResetLoader->click();
    EXPECT_TRUE(WaitUntil([&] { return text(*window) == QStringLiteral("Today: 4 programmed, 1 failed (1 left erased)"); }, 20s))
        << text(*window).toStdString();
    EXPECT_FALSE(window->lJournal->isHidden());
    EXPECT_EQ(window->lJournal->text(), text(*window));
    window->close();
    sim.Stop();
}

// The factory server cannot be reached: the window says so in the line under
// the gauge, with the records waiting and libpq's own cause, without the
// password, and never in a box; the window's controls keep their places.
TEST_F(WindowOnSimulator, ShowsUnderTheGaugeWhyRecordsWaitForTheServer)
{
    const ClosedPort closed;
    ASSERT_NE(closed.Port(), 0);
    const std::string port = std::to_string(closed.Port());
    dir.WriteFile("Loader.ini", dir.ReadFile("Loader.ini") + "[Journal]\nServer=postgresql://qr740:secret@127.0.0.1:" +
                                    port + "/factory\n");
    auto window = Create();
    EXPECT_FALSE(window->lJournal->isHidden());
    ASSERT_TRUE(WaitForState(*window, QStringLiteral("Parameter Load Complete"))) << sim.Transcript();
    const QString expected = QStringLiteral("1 record waiting. Journal server postgresql://qr740@127.0.0.1:%1/factory: "
                                            "connection to server at \"127.0.0.1\", port %1 failed: Connection refused")
                                 .arg(QString::fromStdString(port));
    EXPECT_TRUE(WaitUntil([&] { return window->lJournal->toolTip().contains(expected); }, 10s))
        << window->lJournal->toolTip().toStdString();
    EXPECT_EQ(window->lJournal->toolTip().indexOf(QStringLiteral("secret")), -1);
    EXPECT_TRUE(sink.boxes.empty()) << ::testing::PrintToString(sink.Texts());
    EXPECT_EQ(window->lJournal->parentWidget(), window.get());
    EXPECT_EQ(window->lJournal->geometry(), QRect(8, 489, 449, 16));
    EXPECT_FALSE(window->lJournal->geometry().intersects(window->gbState->geometry()));
    window->close();
    sim.Stop();
}

} // namespace
