// How the program's end is recorded: a controller cut off by a signal sent to
// qr740-programmer says which signal, and one cut off by the technician's own
// close says so, in the single-port window and in the gang view alike.

#include "journal.h"
#include "quitonsignal.h"
#include "recording_sink.h"
#include "viewswitch.h"

#include "../sim/sim_runner.h"

#include <child_process.h>
#include <scratch_dir.h>
#include <wait.h>

#include <QWidget>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

using namespace std::chrono_literals;

namespace {

constexpr int kBlocks = 24;

std::vector<TSerialPort> NoOtherDevices()
{
    return {};
}

TEST(ProgramEnd, RecordsWhetherASignalOrTheTechnicianEndedTheController)
{
    const struct {
        const char* what;
        bool gang;
        bool signalled; // SIGTERM to the program; otherwise its view closed
        const char* message;
    } cases[] = {
        {"single-port window, SIGTERM", false, true, "ended by SIGTERM"},
        {"gang view, SIGTERM", true, true, "ended by SIGTERM"},
        {"single-port window, closed", false, false, "Stopped by the technician"},
        {"gang view, closed", true, false, "Stopped by the technician"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::vector<char> image(kBlocks * 256);
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = char(i * 11 + 5);
        std::ofstream(dir / "FW00303.bin", std::ios::binary).write(image.data(), std::streamsize(image.size()));
        dir.WriteFile("qr740.ldr", "a small target loader");
        dir.WriteFile("Loader.ini", "[Ports]\nCOM1=" + (dir / "tty1").string() +
                                        "\n[Auto Mode]\nAuto=1\n[Binary]\nQR 740=FW00303\n[Loader]\nQR740=qr740.ldr\n");
        TSimRunner sim;
        sim::Options options;
        options.link = dir / "tty1";
        options.flashEnd = 0x4000 + kBlocks * 256;
        options.pace = true; // slow enough to be caught between blocks
        ASSERT_TRUE(sim.Start(options));
        const auto underWay = [&] { return WaitUntil([&] { return sim.Count("(block ") >= 2; }, 30s); };

        if (c.signalled) {
            std::vector<std::string> args = {"--folder", dir.Path().string()};
            if (c.gang)
                args.push_back("--gang");
            ChildProcess program(QR740_PROGRAMMER_PATH, args, dir / "out.txt", dir / "err.txt");
            ASSERT_TRUE(underWay()) << sim.Transcript() << dir.ReadFile("err.txt");
            program.Signal(SIGTERM);
            EXPECT_EQ(program.WaitForExit(30s), 0) << dir.ReadFile("err.txt");
            EXPECT_FALSE(program.Killed());
        } else {
            // As the program does it, with its signals taken; none comes.
            TRecordingSink sink;
            TQuitOnSignal quit;
            const QString folder = QString::fromStdString(dir.Path().string());
            TViewSwitch views(TLoaderEnvironment{.folder = folder, .quit = &quit},
                              TGangEnvironment{.folder = folder, .devices = NoOtherDevices, .quit = &quit}, c.gang);
            views.Open();
            ASSERT_TRUE(underWay()) << sim.Transcript();
            views.View()->close();
            EXPECT_TRUE(sink.boxes.empty()) << ::testing::PrintToString(sink.Texts());
        }
        sim.Stop();
        const auto records = ReadJournal(dir / "journal.sqlite");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].Outcome, "interrupted");
        EXPECT_EQ(records[0].Message, c.message);
    }
}

} // namespace
