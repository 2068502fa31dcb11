#pragma once

// qr740-flash's standard output and standard error. Everything the program
// prints goes through here, and is written by a thread of its own: a terminal
// paused with Ctrl-S, or a reader that falls behind, holds up that thread and
// never the ports' conversations, which hand their text over and go on.
//
// What is handed over is kept, in order, until it can be written, except
// progress: a progress text takes the place of the same port's progress that
// is still waiting to be written, so that a stalled output holds at most one
// of each. Stages, errors, controllers and the end are never dropped while
// the program runs.
//
// Nor does the output hold the program's end once it has been asked to end
// (EndAsked, EndBy): what has not been written by then is dropped, standard
// error's part written only if it takes it at once, and one line on standard
// error says so when it can. The writer may then be stuck in a write that
// never returns; it is left to end with the process, and writes nothing more.
//
// A reader that has gone (`qr740-flash --json | head`) is noticed here: the
// program ignores SIGPIPE, so a write fails with EPIPE instead of killing it in
// the middle of its controllers; writing to standard output stops, and
// OnClosed is called once, on the thread that made the output, so that the
// run ends as on SIGTERM.

#include <QObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// How long the end waits for the output once the program has been asked to
// end: a paused terminal resumed, a logger that catches up, still gets it all.
inline constexpr std::chrono::milliseconds kOutputWaitAtSignal{2000};

class TFlashOutput {
public:
    TFlashOutput(std::FILE* out, std::FILE* err);
    // Writes what is still waiting first, as Drain does.
    ~TFlashOutput();
    TFlashOutput(const TFlashOutput&) = delete;
    TFlashOutput& operator=(const TFlashOutput&) = delete;

    // To standard output, kept until written.
    void Write(std::string_view text);
    // To standard output; replaces the progress of the same `key` (a port, or
    // the whole status block) that has not been written yet, unless something
    // kept has been handed over since.
    void WriteProgress(std::string_view key, std::string_view text);
    // To standard error, kept, in order with standard output.
    void WriteError(std::string_view text);
    // Waits until everything handed over is written, or standard output's
    // reader has gone; for the end of the program. Once the program has been
    // asked to end, it waits kOutputWaitAtSignal at most, and never past
    // EndBy's deadline, then drops what is left. True when all was written.
    bool Drain();

    // Asked while Drain waits: the program has been asked to end (a signal
    // came). Unset: never.
    std::function<bool()> EndAsked;
    // The program has been asked to end and must be over soon: no wait for the
    // output goes past `deadline`.
    void EndBy(std::chrono::steady_clock::time_point deadline);

    // The reader has gone: nothing more is written to standard output.
    bool Closed() const { return shared_->closed; }
    std::function<void()> OnClosed;

private:
    struct TPiece {
        int fd;
        std::string text;
        std::string progressKey; // empty: kept
    };
    // What the writer's thread uses: it outlives this object when the writer
    // had to be left in a write.
    struct TShared {
        int out = -1;
        int err = -1;
        std::atomic<bool> closed{false};
        std::mutex lock; // guards the rest
        std::condition_variable changed;
        std::deque<TPiece> queue;
        int busy = -1; // the descriptor a piece taken off the queue is being written to
        std::size_t busyLeft = 0; // of that piece, not yet written
        bool stop = false;
        bool dropped = false; // given up: the writer writes nothing more
    };

    void Put(TPiece piece);
    static void Run(std::shared_ptr<TShared> shared, TFlashOutput* self);
    // Writes one piece whole; false when standard output's reader has gone.
    static bool WritePiece(TShared& shared, const TPiece& piece);
    // Gives up on what is left: standard error's part is written if it takes
    // it at once, then the line that says what was dropped.
    void Drop();

    std::shared_ptr<TShared> shared_;
    std::optional<std::chrono::steady_clock::time_point> endBy_;
    // OnClosed is called through this, on the thread that made the output.
    QObject owner_;
    std::thread writer_;
};
