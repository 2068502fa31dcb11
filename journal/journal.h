#pragma once

// The local journal: every programming session leaves one TJournalRecord in an
// SQLite file on the bench, whether or not the factory server can be reached.
// TJournalForwarder (journalforwarder.h) sends the records on from there.
//
//     TJournal journal(file);                      // opens, creating the file when missing
//     TJournalRecord record;
//     record.Id = NewJournalId();
//     record.Started = JournalTimeNow();
//     ...
//     journal.Begin(record);                       // the controller has announced itself
//     ...
//     journal.Append(record);                      // finished; durable on return
//     forwarder.RecordAppended();                  // when a forwarder runs
//
//     ReadJournal(file);                           // --history: reading only
//
// Several TJournal objects, in one process or in several (the window, the
// command-line programmer, a gang of ports), may append to the same file at the
// same time; each waits its turn for up to its busy time-out and nothing is
// lost. One TJournal may also be shared by threads: its calls are serialised.
//
// A record begun and not appended is under way. When its program ends without
// finishing it (SIGKILL, a crash, a power cut), it is shown as interrupted by
// every reader, and the next TJournal to write closes it so, after which it is
// forwarded. A record of a program still running is never touched: each
// TJournal holds a lock of its own for its life, and notes its host, process
// and boot in the journal (journalowner.h); a record is closed only when its
// program is proved to have ended, never because a file is missing.
//
// A journal is known by its real path: every symbolic link and a relative path
// are resolved before it is opened, for writing and for reading alike. A file
// with several hard links is refused: SQLite keeps its log under the name it is
// given, and two names would keep two logs.
//
// Every failure throws TJournalError, whose text names the file and the cause.
// A failed Append leaves the file as it was: the records before it stay readable.

#include "journalrecord.h"
#include "unitseries.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class TJournalOwner;
class TJournalStore;

// Which records a reader wants: those that match every field given; an empty
// field keeps every record.
struct TJournalFilter {
    std::string Since; // JournalTime's form: started at or after this moment
    // "COM3" in any letter case: the records of that COM number; anything else
    // is a device path, matched as the record holds it.
    std::string Port;
    // One of the kOutcome... texts, as a reader sees it (a record under way
    // whose program has ended is interrupted); kOutcomeProgrammed takes both
    // programmed outcomes, with parameters or without.
    std::string Outcome;
    std::string Unit;           // exactly
    std::string Identification; // exactly

    // Whether `record`, as a reader shows it, is one of those wanted.
    bool Keeps(const TJournalRecord& record) const;
};

// How long an Append waits for other writers of the same file before it fails
// with "database is locked".
inline constexpr std::chrono::milliseconds kJournalBusyTimeout{10000};

// The program whose records under way CloseAbandoned closed.
struct TAbandonedProgram {
    std::string Host;
    std::int64_t ProcessId = 0; // 0 when the program noted none (an earlier program)
    std::string FrontEnd;       // as its records say; empty when they do not
    std::size_t Records = 0;    // closed
    // "process 4711 on bench-7 (command line)"
    std::string Description() const;
};

struct TJournalOptions {
    std::chrono::milliseconds BusyTimeout = kJournalBusyTimeout;
    // Asked while waiting for another writer; waiting ends early (and the call
    // fails) when it says no.
    std::function<bool()> KeepWaiting;
};

class TJournalError : public std::runtime_error {
public:
    enum class TStep { Open, Write, Read };
    // What the caller may do about it.
    enum class TKind {
        // Another program holds the journal's lock (or KeepWaiting said stop):
        // the same call may succeed later.
        Busy,
        // The file or its folder cannot be used now: a full disk, an I/O error,
        // a read-only or missing folder, a file that is no journal.
        Unavailable,
        // This record can never be stored (a constraint, a field the journal
        // refuses, too big): trying again only holds up the records behind it.
        Refused,
    };

    // "Unable to write to journal /x/journal.sqlite: database or disk is full
    // (errno 28, No space left on device)"
    TJournalError(TStep step, const std::filesystem::path& file, const std::string& cause,
                  TKind kind = TKind::Unavailable);

    TStep Step() const { return step_; }
    TKind Kind() const { return kind_; }
    const std::filesystem::path& File() const { return file_; }
    // SQLite's text, with the system's error number and text where a system call
    // failed.
    const std::string& Cause() const { return cause_; }

private:
    TStep step_;
    TKind kind_;
    std::filesystem::path file_;
    std::string cause_;
};

// Where a journal takes a series' numbers from: its own count of the series,
// or the blocks of it the factory server gave this journal.
enum class TUnitSource : std::uint8_t { Journal, ServerBlocks };

// The blocks this journal holds have no number left: the server must give
// another before the next number can be reserved.
class TUnitBlockNeeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TJournal {
public:
    // Opens the journal for writing, creating the file and its table when
    // missing (not its folder), and migrating a journal of an earlier layout.
    // Throws TJournalError (step Open) when the file cannot be opened for
    // writing: a read-only or missing folder, a read-only file, a file that is
    // no journal, a journal written by a newer program, a file with more than
    // one hard link.
    explicit TJournal(std::filesystem::path file, TJournalOptions options = {});
    ~TJournal();
    TJournal(const TJournal&) = delete;
    TJournal& operator=(const TJournal&) = delete;

    // The journal's real path (see above).
    const std::filesystem::path& File() const { return file_; }

    // Stores the record as under way (its Outcome is kOutcomeUnderWay whatever
    // it says), durable on return. Append with the same id finishes it. Throws
    // TJournalError (step Write) and stores nothing then.
    void Begin(const TJournalRecord& record);
    // Takes the next number of `series` from `source` for the unit whose
    // record under way (begun here) is `recordId`, and names it in that
    // record, in one transaction; returns its text. With `given`, the number
    // is the unit's at once; otherwise it is reserved until a record of the
    // unit says that the line carrying it was sent (Unit Line "sent",
    // "acknowledged" or "refused"), and goes void when the record is finished
    // or closed as interrupted before that. No number is ever taken twice.
    // Throws TUnitSeriesUsedUp, TUnitBlockNeeded or TJournalError, and then
    // takes nothing.
    std::string ReserveUnit(const std::string& recordId, const TUnitSeries& series, TUnitSource source,
                            bool given);
    // How many numbers of `series` are still to be given from `source`.
    // Throws TJournalError.
    std::int64_t UnitsLeft(const TUnitSeries& series, TUnitSource source = TUnitSource::Journal) const;
    // This journal's id on the factory server: made the first time, and made
    // anew for a journal found under another path or host (a copy), whose
    // blocks of numbers then go void, since the original gives them.
    std::string JournalId();
    // A block of `series`, first to last, that the server gave this journal.
    void AddUnitBlock(const TUnitSeries& series, std::int64_t first, std::int64_t last);
    // The highest number of `series` the journal has given, reserved or held.
    std::int64_t HighestUnitNumber(const TUnitSeries& series) const;
    // Stores new field values over this TJournal's record under way with the
    // record's id, which stays under way (its Outcome is kOutcomeUnderWay
    // whatever it says), durable on return: a reader sees how far the unit got.
    // Throws TJournalError (step Write) like Append, kind Refused when this
    // TJournal has no such record under way, and stores nothing then.
    void Update(const TJournalRecord& record);
    // Stores the record, finished, and returns once it is on the disk (the file
    // system has been asked to sync it): a power cut after the return does not
    // lose it. A record begun by this TJournal is finished in its place. A
    // record whose id is there already replaces it while that row is under way
    // or was closed as interrupted by another program, and goes to the server
    // again; a finished row of that id stays as it is, and nothing fails (the
    // same record taken in twice). Started and Ended must be in JournalTime's
    // form; texts are stored as valid UTF-8 (see journalrecord.h). Throws
    // TJournalError (step Write) and stores nothing then.
    void Append(const TJournalRecord& record);
    // Closes as interrupted the records left under way by programs of this host
    // that are proved to have ended, and returns how many. Begin and Append do
    // it too, after their own record. Throws TJournalError (step Write).
    std::size_t CloseAbandoned();
    // The same, saying which programs' records were closed, and how many each.
    std::vector<TAbandonedProgram> CloseAbandonedPrograms();

    // Every record in the order in which it was begun or appended; with `since`
    // (in JournalTime's form, see ParseHistorySince), only those started at or
    // after that moment. Throws TJournalError (step Read).
    std::vector<TJournalRecord> Records(std::string_view since = {}) const;
    std::vector<TJournalRecord> Records(const TJournalFilter& filter) const;
    // The finished records not yet on the server. Throws TJournalError (step
    // Read).
    std::int64_t CountUnforwarded() const;

private:
    void CloseAbandonedQuietly();
    void NoteOwner();

    std::filesystem::path file_;
    mutable std::mutex mutex_; // one statement at a time on the one connection
    std::unique_ptr<TJournalStore> store_;
    std::unique_ptr<TJournalOwner> owner_;
    std::set<std::string> begun_; // ids under way
    // The journal knows this program's host, process and boot, by which a
    // later program proves it gone.
    bool ownerNoted_ = false;
};

// The journal's records as TJournal::Records gives them, together with those
// its writers keep in side files beside it (see journalsidefile.h), read
// without writing anything: the file is opened read-only, so a read-only file or folder and
// another user's journal can be read, and a journal of an earlier layout is
// read as it stands. Throws TJournalError (step Read) naming the file when it
// does not exist or is "not a journal" (an empty file, text, another program's
// SQLite database), which is then left exactly as it was.
std::vector<TJournalRecord> ReadJournal(const std::filesystem::path& file, std::string_view since = {});
// The same, only the records `filter` keeps.
std::vector<TJournalRecord> ReadJournal(const std::filesystem::path& file, const TJournalFilter& filter);

// How many numbers of `series` the journal has still to give, read as
// ReadJournal reads. Throws TJournalError.
std::int64_t UnitsLeftIn(const std::filesystem::path& file, const TUnitSeries& series,
                         TUnitSource source = TUnitSource::Journal);
// The series as the journal has given it, read as ReadJournal reads. Throws
// TJournalError.
TUnitSeriesReport UnitSeriesReportIn(const std::filesystem::path& file, const TUnitSeries& series,
                                     TUnitSource source);
