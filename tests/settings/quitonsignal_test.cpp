#include "quitonsignal.h"

#include <QCoreApplication>
#include <QTimer>

#include <csignal>

#include <gtest/gtest.h>

namespace {

// Each signal ends the loop, and says which it was: sent by a program (here the
// process itself), even SIGINT is no technician's Ctrl+C.
TEST(QuitOnSignal, EndsTheEventLoopInsteadOfTheProcessAndSaysWhichSignal)
{
    const struct {
        int signal;
        const char* text;
    } cases[] = {{SIGTERM, "ended by SIGTERM"}, {SIGINT, "ended by SIGINT"}, {SIGHUP, "ended by SIGHUP"}};
    for (const auto& c : cases) {
        const int signal = c.signal;
        SCOPED_TRACE(c.text);
        TQuitOnSignal quitOnSignal;
        EXPECT_FALSE(quitOnSignal.Requested());
        EXPECT_EQ(SessionEndText(&quitOnSignal), QStringLiteral("Stopped by the technician"));
        // Raised before the loop runs, as when the session ends while the window
        // is still being built: the request waits for the loop.
        ASSERT_EQ(std::raise(signal), 0);
        // Known at once, before the loop has run.
        EXPECT_EQ(quitOnSignal.Signal(), signal);
        // The application's own loop, as in the program: once exit has been
        // called, no other loop runs until the application's exec again.
        QObject hangGuard; // only against a hang: the loop ends long before
        QTimer::singleShot(std::chrono::seconds(30), &hangGuard, [] { QCoreApplication::exit(99); });
        EXPECT_EQ(QCoreApplication::exec(), 0);
        EXPECT_TRUE(quitOnSignal.Requested());
        EXPECT_FALSE(quitOnSignal.FromTerminal());
        EXPECT_EQ(SessionEndText(&quitOnSignal).toStdString(), c.text);
    }
}

} // namespace
