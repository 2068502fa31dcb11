#include "flashoutput.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <poll.h>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

// How often a Drain with no one to wake it looks whether the program has been
// asked to end: a signal's handler can notify nobody.
constexpr std::chrono::milliseconds kEndLook{50};

// Writes `text` as far as `fd` takes it without waiting; false once it would
// wait, or fails.
bool WriteAtOnce(int fd, std::string_view text)
{
    while (!text.empty()) {
        pollfd ready{fd, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, 0);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled != 1 || !(ready.revents & POLLOUT))
            return false;
        // POLLOUT promises a pipe room for PIPE_BUF bytes, and no more.
        const ssize_t n = ::write(fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(std::size_t(n));
    }
    return true;
}

} // namespace

TFlashOutput::TFlashOutput(std::FILE* out, std::FILE* err) : shared_(std::make_shared<TShared>())
{
    // Written with write(2), never through the streams' buffers: a writer left
    // in a write must hold no lock that the program's exit takes to flush them.
    shared_->out = ::fileno(out);
    shared_->err = ::fileno(err);
    writer_ = std::thread(Run, shared_, this);
}

TFlashOutput::~TFlashOutput()
{
    Drain();
    bool dropped = false;
    {
        const std::lock_guard guard(shared_->lock);
        shared_->stop = true;
        dropped = shared_->dropped;
    }
    shared_->changed.notify_all();
    if (dropped)
        writer_.detach(); // it may never come back from its write
    else
        writer_.join();
}

void TFlashOutput::Write(std::string_view text)
{
    Put({shared_->out, std::string(text), {}});
}

void TFlashOutput::WriteError(std::string_view text)
{
    Put({shared_->err, std::string(text), {}});
}

void TFlashOutput::WriteProgress(std::string_view key, std::string_view text)
{
    if (Closed())
        return;
    {
        const std::lock_guard guard(shared_->lock);
        if (shared_->dropped)
            return;
        auto& queue = shared_->queue;
        // Only among the progress at the queue's end: one before a kept piece
        // must stay before it, or a redraw of the block would land after the
        // message it was drawn under.
        for (auto it = queue.rbegin(); it != queue.rend() && !it->progressKey.empty(); ++it) {
            if (it->progressKey == key) {
                it->text = text;
                return;
            }
        }
        queue.push_back({shared_->out, std::string(text), std::string(key)});
    }
    shared_->changed.notify_all();
}

void TFlashOutput::Put(TPiece piece)
{
    if (piece.fd == shared_->out && Closed())
        return;
    {
        const std::lock_guard guard(shared_->lock);
        if (shared_->dropped)
            return;
        shared_->queue.push_back(std::move(piece));
    }
    shared_->changed.notify_all();
}

void TFlashOutput::EndBy(std::chrono::steady_clock::time_point deadline)
{
    endBy_ = std::min(endBy_.value_or(deadline), deadline);
}

bool TFlashOutput::Drain()
{
    TShared& s = *shared_;
    std::optional<TClock::time_point> until = endBy_;
    bool asked = false;
    std::unique_lock guard(s.lock);
    for (;;) {
        if (s.dropped)
            return false;
        if (s.queue.empty() && s.busy < 0)
            return true;
        const auto now = TClock::now();
        if (!asked && EndAsked && EndAsked()) {
            asked = true;
            until = std::min(until.value_or(TClock::time_point::max()), now + kOutputWaitAtSignal);
        }
        if (until && now >= *until) {
            guard.unlock();
            Drop();
            return false;
        }
        auto next = EndAsked && !asked ? now + kEndLook : TClock::time_point::max();
        if (until)
            next = std::min(next, *until);
        if (next == TClock::time_point::max())
            s.changed.wait(guard);
        else
            s.changed.wait_until(guard, next);
    }
}

void TFlashOutput::Drop()
{
    TShared& s = *shared_;
    std::deque<TPiece> left;
    std::size_t dropped = 0;
    bool errorWaits = false;
    {
        const std::lock_guard guard(s.lock);
        s.dropped = true;
        left.swap(s.queue);
        if (s.busy == s.out)
            dropped += s.busyLeft;
        errorWaits = s.busy == s.err;
    }
    s.changed.notify_all();
    // Standard error's part goes out if it can: the records the journal did
    // not take are in it. Where standard error waits too, nothing is said.
    bool errorOpen = !errorWaits;
    for (const TPiece& piece : left) {
        if (piece.fd == s.out)
            dropped += piece.text.size();
        else if (errorOpen)
            errorOpen = WriteAtOnce(s.err, piece.text);
    }
    if (dropped > 0 && errorOpen)
        WriteAtOnce(s.err, "qr740-flash: standard output is not being read; " + std::to_string(dropped) +
                               " bytes of output were dropped\n");
}

void TFlashOutput::Run(std::shared_ptr<TShared> shared, TFlashOutput* self)
{
    TShared& s = *shared;
    std::unique_lock guard(s.lock);
    for (;;) {
        s.changed.wait(guard, [&] { return s.stop || s.dropped || !s.queue.empty(); });
        if (s.dropped || s.queue.empty())
            return; // given up, or stopped with nothing left to write
        TPiece piece = std::move(s.queue.front());
        s.queue.pop_front();
        s.busy = piece.fd;
        s.busyLeft = piece.text.size();
        guard.unlock();
        const bool open = WritePiece(s, piece);
        guard.lock();
        s.busy = -1;
        s.busyLeft = 0;
        if (s.dropped)
            return; // `self` may be gone already
        if (!open && !s.closed.exchange(true)) {
            // What waits for standard output has no reader; standard error's
            // pieces are still written.
            std::erase_if(s.queue, [&](const TPiece& p) { return p.fd == s.out; });
            QMetaObject::invokeMethod(
                &self->owner_, [self] { if (self->OnClosed) self->OnClosed(); }, Qt::QueuedConnection);
        }
        s.changed.notify_all();
    }
}

bool TFlashOutput::WritePiece(TShared& s, const TPiece& piece)
{
    if (piece.fd == s.out && s.closed)
        return false;
    // Each piece whole and at once: a reader follows the output as it comes,
    // a script's pipe included.
    std::string_view left = piece.text;
    while (!left.empty()) {
        const ssize_t n = ::write(piece.fd, left.data(), left.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Any other failure (a full disk under a redirection) loses that
            // piece only; the records are in the journal, and the run goes
            // on. Standard error that has no reader is not a reason to stop
            // programming.
            return !(errno == EPIPE && piece.fd == s.out);
        }
        left.remove_prefix(std::size_t(n));
        const std::lock_guard guard(s.lock);
        s.busyLeft = left.size();
        if (s.dropped)
            return true; // what is left of it is counted as dropped
    }
    return true;
}
