#include "quitonsignal.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::array kSignals = {SIGTERM, SIGINT, SIGHUP};

// The handler may only make async-signal-safe calls, so it writes a byte to a
// pipe and the event loop does the rest.
volatile std::sig_atomic_t writeEnd = -1;
// What the first signal was, for the waits that run outside the event loop.
volatile std::sig_atomic_t firstSignal = 0;
volatile std::sig_atomic_t firstFromTerminal = 0;

extern "C" void OnSignal(int signal, siginfo_t* info, void*)
{
    const int savedErrno = errno;
    if (firstSignal == 0) {
        // A terminal's Ctrl+C and hang-up are sent by the kernel; kill(2)
        // says SI_USER and who sent it.
        firstFromTerminal = info && info->si_code == SI_KERNEL ? 1 : 0;
        firstSignal = signal;
        // The next one finds the default action: the program ends at once.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        for (const int each : kSignals)
            ::sigaction(each, &fallback, nullptr);
    }
    const auto byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a request; losing this byte loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
    errno = savedErrno;
}

} // namespace

TQuitOnSignal::TQuitOnSignal()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("Unable to create the signal pipe: ") +
                                 std::strerror(errno));
    readEnd_ = ends[0];
    writeEnd = ends[1];
    firstSignal = 0;
    firstFromTerminal = 0;
    notifier_ = std::make_unique<QSocketNotifier>(readEnd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Drain(); });

    struct sigaction action {};
    action.sa_sigaction = OnSignal;
    sigemptyset(&action.sa_mask);
    // The other two wait while the handler runs, so that two signals at once
    // cannot both be taken for the first.
    for (const int signal : kSignals)
        sigaddset(&action.sa_mask, signal);
    // Calls that cannot be restarted (poll) are retried on EINTR where they are
    // made; this spares the others. SA_SIGINFO tells a terminal's signal from
    // another program's.
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    for (const int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
}

TQuitOnSignal::~TQuitOnSignal()
{
    for (const int signal : kSignals)
        std::signal(signal, SIG_DFL);
    notifier_.reset();
    ::close(writeEnd);
    writeEnd = -1;
    ::close(readEnd_);
}

int TQuitOnSignal::Signal() const
{
    return firstSignal;
}

bool TQuitOnSignal::FromTerminal() const
{
    return firstFromTerminal != 0;
}

void TQuitOnSignal::Drain()
{
    unsigned char bytes[16];
    while (::read(readEnd_, bytes, sizeof bytes) > 0) {
    }
    requested_ = true;
    QCoreApplication::exit(0);
}

QString TechnicianStopText()
{
    return QStringLiteral("Stopped by the technician");
}

QString SessionEndText(const TQuitOnSignal* quit)
{
    const int signal = quit ? quit->Signal() : 0;
    // Ctrl+C at the program's own terminal is the technician's Exit; the
    // same signal from kill(2) is somebody else's.
    if (signal == 0 || (signal == SIGINT && quit->FromTerminal()))
        return TechnicianStopText();
    if (const char* name = sigabbrev_np(signal))
        return QStringLiteral("ended by SIG%1").arg(QString::fromLatin1(name));
    return QStringLiteral("ended by signal %1").arg(signal);
}
