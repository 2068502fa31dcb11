#pragma once

// A desktop session ends its programs with SIGTERM (SIGHUP when their terminal
// goes, SIGINT from Ctrl+C). Left to the default action they die with the port
// still set for exclusive use and its lock held; this turns the signals into an
// ordinary end of the event loop, after which the window closes as on Exit.
//
// Only the first signal is turned so: a second one, of any of the three, ends
// the program at once by the default action, for whoever will not wait for
// the journal and the output.

#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;

class TQuitOnSignal : public QObject {
public:
    // Needs the application object; only one may exist at a time.
    TQuitOnSignal();
    ~TQuitOnSignal() override;

    // A signal has come and QCoreApplication::exit has been called. Until the
    // event loop runs, exit has nothing to end: check this before calling exec.
    bool Requested() const { return requested_; }
    // The first signal that came, as soon as it came, whether or not the event
    // loop has run since: a wait outside the loop can look here. 0 before any.
    int Signal() const;
    // That signal was sent by the kernel for a terminal (Ctrl+C, a hang-up),
    // not by another program's kill.
    bool FromTerminal() const;

private:
    void Drain();

    int readEnd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool requested_ = false;
};

// The technician's own end of a controller's session: Exit, the window
// closed, a tile's Stop, Ctrl+C at the program's terminal.
QString TechnicianStopText();

// Why the sessions under way ended with the program, for their records: the
// technician's own end, or "ended by SIGTERM" (SIGHUP, SIGINT) for a signal
// another program or a terminal's hang-up sent. Without `quit`, or before any
// signal: the technician's.
QString SessionEndText(const TQuitOnSignal* quit);
