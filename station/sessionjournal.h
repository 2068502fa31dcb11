#pragma once

// Where the window and qr740-flash put the record of every controller's session:
// the local journal (journal.sqlite in the program's folder, or where
// [Journal] File= or --journal names), and, when [Journal] Server= or
// --journal-server names one, the factory's PostgreSQL server the records are
// forwarded to from there.
//
// Records are written on a thread of the journal's own, never on the sessions'
// thread: a slow disk, or another program holding the file's write lock for a
// minute, changes nothing for any port. A record that the journal does not take
// within about a second is appended to this program's side file beside it
// (journalsidefile.h), where it is durable all the same, and the journal is
// tried again until it takes it. What is still not in the journal when the
// program ends is given back by Finish, for the program to say, and stays in
// the side file for the next program that writes the journal to take in.

#include "journal.h"
#include "journalforwarder.h"
#include "journalsidefile.h"
#include "journalhistory.h"
#include "sessionevents.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TIniFile;
struct TJournalWriterShared;

// What the front end knows of a session that the session does not.
struct TJournalContext {
    std::string_view FrontEnd;  // kFrontEndWindow or kFrontEndCommandLine
    std::int32_t ComNumber = 0; // 0 when the port was named by its device path
    std::string DevicePath;
    // Empty: looked up from DevicePath on the journal's thread, since asking
    // the system for its adapters takes time no port may wait for.
    std::string AdapterSerial;
    QString NewVersion;        // the version being installed
};

// The journal's file and server for a program folder: the command line's
// choice first, then Loader.ini's [Journal] section, then journal.sqlite in the
// folder and no server.
struct TJournalPlace {
    std::filesystem::path File;
    std::string Server; // empty: no forwarding
};
TJournalPlace ResolveJournalPlace(const QString& programFolder, const TIniFile& ini,
                                  const QString& fileOption = {}, const QString& serverOption = {});

// The forwarder's state in a line for the operator: records waiting, and the
// last error (which names the server; without one, the line does).
QString ForwardingText(const TJournalForwarderStatus& status);

// Today's counts in a line for the operator: "Today: 5 programmed, 2 failed
// (1 left erased)", the last part only when a controller was left so.
QString TodayText(const TJournalSummary& today);

// Where the records Finish gave back wait, as a sentence for the operator;
// empty when they are nowhere but on standard error.
QString SideFileText(const std::filesystem::path& sideFile);

// The record the journal keeps for a session's record and its context, under a
// new id.
TJournalRecord JournalRecordOf(const TControllerRecord& record, const TJournalContext& context);

// How long a program that is ending waits for its records to be written.
inline constexpr std::chrono::milliseconds kJournalFinishWait{15000};

// Durations of the writing; tests shorten them.
struct TSessionJournalTiming {
    // How long one write waits for another program's write lock.
    std::chrono::milliseconds BusyTimeout = kJournalBusyTimeout;
    // How long a record that is not durable yet waits for it before it goes
    // to the side file: a controller's erase waits for its record, and a
    // commit of another program takes a few milliseconds.
    std::chrono::milliseconds SideFileAfter{100};
    // After a failed write, the next attempt waits this long.
    std::chrono::milliseconds RetryInterval{1000};
    // How long Finish waits for the records still to be written.
    std::chrono::milliseconds FinishWait = kJournalFinishWait;
    // How long Finish and the destructor then wait for the writer's thread to
    // end (a sync on a disk that has gone may never return): after it, the
    // thread is left to itself.
    std::chrono::milliseconds StopWait{2000};
    // Given to the forwarder, when there is one.
    TJournalForwarderOptions Forwarding{};
};

class TSessionJournal : public QObject {
public:
    // Opens the journal and starts writing and forwarding. Throws TJournalError
    // when the file cannot be opened for writing.
    explicit TSessionJournal(const TJournalPlace& place, TSessionJournalTiming timing = {});
    // Stops writing and forwarding; records not written by then are dropped
    // (Finish gives them back first).
    ~TSessionJournal() override;
    TSessionJournal(const TSessionJournal&) = delete;
    TSessionJournal& operator=(const TSessionJournal&) = delete;

    const std::filesystem::path& File() const { return file_; }
    // The server as the texts name it (without its password); empty for none.
    std::string ServerName() const;

    // Called on this object's thread once a record as handed over is durable,
    // in the journal or in the side file, with an empty text; or with why it
    // could be written to neither (a full disk, a read-only folder).
    using TDurable = std::function<void(const QString& error)>;

    // The controller has identified itself: its record is written as under
    // way. Returns the record's id, for Update and Complete. Never waits.
    std::string Begin(const TControllerRecord& record, const TJournalContext& context, TDurable durable = {});

    // Serial numbers. A number of `series` is held for the unit of the record
    // `id` before its flash is touched, and taken (reserved in the journal)
    // only when the unit first needs it; a unit that fails before then takes
    // none. Without a server the journal keeps the series; with one, the
    // server gives this journal blocks of it (TUnitSeries::Block numbers at a
    // time) and the journal gives numbers from them.
    //
    // `held` is called on this object's thread with an empty text once a
    // number is held, or with why none can be (the series used up, the
    // server's block used up and the server out of reach). Never waits.
    void HoldUnit(const std::string& id, const TUnitSeries& series, std::function<void(const QString& why)> held);
    // Takes the number held for `id`, for `use`: `given` is called on this
    // object's thread with its text, or with an empty text and why none could
    // be taken. The record under way names it from then on. Never waits.
    void TakeUnit(const std::string& id, const TUnitSeries& series, TUnitUse use,
                  std::function<void(const QString& unit, const QString& why)> given);
    // The controller's session got further: its record under `id` is brought
    // up to date, still under way. A change not yet written is replaced by the
    // newer, so that a slow disk costs nothing. Never waits.
    void Update(const std::string& id, const TControllerRecord& record, const TJournalContext& context,
                TDurable durable = {});
    // The controller's session has ended: its record is written finished, in
    // the place of the one begun under `id` (none: a record of its own).
    // `recorded` is called on this object's thread with true once the record is
    // durable, or with false by Finish when it could not be written. Never
    // waits.
    void Complete(const std::string& id, const TControllerRecord& record, const TJournalContext& context,
                  std::function<void(bool recorded)> recorded = {});

    // Called on this object's thread: a write failed (for the first failure of
    // a run of them, and again when the cause changes), and writing works
    // again after failing.
    std::function<void(const QString& error)> OnWriteFailed;
    std::function<void()> OnWriteRecovered;
    // Called on this object's thread when the forwarder's last error changes:
    // its first failure, a change of cause, and recovery (the error empty).
    std::function<void(const TJournalForwarderStatus& status)> OnForwardingChanged;
    // Called on this object's thread, once, with what the writer did to other
    // programs' records as it started: a side file taken in, records left under
    // way by a program that ended closed as interrupted.
    std::function<void(const QString& text)> OnNotice;

    // Waits at most FinishWait for every record to be written, serving the
    // events meanwhile, then stops writing: for a program about to end. The
    // `recorded` calls of the records written are made as they are written;
    // then those of the records that could not be written are made with false,
    // and those records are returned, in full; they are kept in SideFile().
    // Once only. Whatever timers, event loops and the disk do, it returns
    // within FinishWait and StopWait. A program that must be over sooner (a
    // signal asked it to end) gives a shorter `wait` to use instead.
    // `wait` shortens FinishWait; `hurry`, asked as it waits (a signal has
    // come), ends the wait at most `hurried` after it first says yes.
    std::vector<TJournalRecord> Finish(std::chrono::milliseconds wait = std::chrono::milliseconds::max(),
                                       const std::function<bool()>& hurry = {},
                                       std::chrono::milliseconds hurried = {});
    // Where the records the journal has not taken wait for the next program.
    std::filesystem::path SideFile() const;
    // Waits (at most `limit`) until the records written are on the server; for
    // a program about to end, after Finish. Nothing when none waits, or no
    // server is named; otherwise the forwarder's state, with the records
    // still waiting counted in the file: they go next time.
    std::optional<TJournalForwarderStatus> WaitForForwarding(std::chrono::milliseconds limit);
    std::optional<TJournalForwarderStatus> ForwardingStatus() const;
    // How many numbers of `series` are still to be given, read without
    // writing. Throws TJournalError.
    std::int64_t UnitsLeft(const TUnitSeries& series) const;

    // Counts today's records (since local midnight) on the journal's thread,
    // after the records already handed over, and then calls OnCounted on this
    // object's thread; requests made meanwhile are served by one count. A
    // journal that cannot be read is not counted, and OnCounted is not called.
    void CountToday();
    std::function<void(const TJournalSummary& today)> OnCounted;

private:
    friend struct TJournalWriterShared;

    void Written(std::uint64_t number);
    void Durable(std::uint64_t number, const QString& error);
    void UnitAnswered(std::uint64_t number, const QString& unit, const QString& why);
    void RecordAppended();
    // Hands a record to the writer: in the place of a change of the same
    // record not written yet, or behind the others.
    std::uint64_t Queue(TJournalRecord record, bool underWay);
    // Ends the writer's thread, waiting at most StopWait; false when it had to
    // be left running.
    bool StopWriter();

    std::filesystem::path file_;
    std::shared_ptr<TJournalWriterShared> shared_; // with the writer's thread
    std::unique_ptr<TJournalForwarder> forwarder_;
    std::uint64_t next_ = 0;
    // What to tell when the record of that number is in the journal, and when
    // it is durable; on this thread only. A change replaced by a newer one
    // hands its calls on to it.
    std::map<std::uint64_t, std::function<void(bool)>> recorded_;
    std::map<std::uint64_t, std::vector<TDurable>> durable_;
    std::map<std::uint64_t, std::function<void(const QString& unit, const QString& why)>> unitAnswers_;
};

// The record of the controller under way on one port, as the journal keeps it:
// begun when it identifies itself, brought up to date as its session goes on,
// and finished at its end. It answers the session's question before the erase
// (TSessionHost::RecordOfController): whether all handed over is durable.
// Without a journal, everything is.
class TControllerJournal {
public:
    // `journal` (none: no record kept) outlives this object.
    explicit TControllerJournal(TSessionJournal* journal);
    ~TControllerJournal();
    TControllerJournal(const TControllerJournal&) = delete;
    TControllerJournal& operator=(const TControllerJournal&) = delete;

    // With `series`, a number of it is held for the unit (UnitAnswer).
    void Begin(const TControllerRecord& record, const TJournalContext& context,
               const std::optional<TUnitSeries>& series = std::nullopt);
    void Progress(const TControllerRecord& record, const TJournalContext& context);
    void Complete(const TControllerRecord& record, const TJournalContext& context,
                  std::function<void(bool recorded)> recorded = {});
    TRecordAnswer Answer() const;
    // The unit's number before the erase: Pending while it is held, then
    // Promised, or Refused; None without a series.
    TUnitAnswer UnitAnswer() const;
    // The session's TSessionHost::TakeUnit: the promised number is taken for
    // `use`; Pending until the journal has taken it, then Known or Refused.
    TUnitAnswer TakeUnit(TUnitUse use);
    // The answer is no longer Pending; called from the journal's events, never
    // from inside this object's own calls.
    std::function<void()> OnAnswered;
    // A number was taken for the unit under way.
    std::function<void(const QString& unit)> OnUnitTaken;

private:
    struct TState;
    TSessionJournal::TDurable Asked();

    TSessionJournal* journal_;
    std::shared_ptr<TState> state_; // shared with the journal's answers
    std::string id_;                // the record under way
    std::optional<TUnitSeries> series_;
};
