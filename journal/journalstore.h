#pragma once

// One connection to the journal's SQLite file: the table, appending, reading,
// the records under way, and the forwarding marks. TJournal and the
// forwarder's thread each hold their own. Not for use by several threads at
// once. Internal to the library.

#include "journal.h"
#include "journalfields.h"
#include "journalrecord.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

struct TJournalStoreOptions {
    // Reading only: nothing is created, migrated or written, and the file is
    // opened read-only (see ReadJournal).
    bool ReadOnly = false;
    // Whether each change is synced to the disk before it returns. Only a
    // forwarding mark may skip it: a mark lost in a power cut makes the record go
    // to the server once more, where it is already and is ignored.
    bool SyncEachChange = true;
    std::chrono::milliseconds BusyTimeout = kJournalBusyTimeout;
    // Asked while waiting for another writer; waiting ends early when it says no.
    std::function<bool()> KeepWaiting;
};

struct TPendingRecord {
    std::int64_t Sequence = 0;
    std::int64_t Revision = 0; // of the row as read
    TJournalRecord Record;
};


class TJournalStore {
public:
    TJournalStore(std::filesystem::path file, TJournalStoreOptions options = {});
    ~TJournalStore();
    TJournalStore(const TJournalStore&) = delete;
    TJournalStore& operator=(const TJournalStore&) = delete;

    // A finished record; with `owner`, a record under way marked with its
    // owner's token.
    void Append(const TJournalRecord& record, std::string_view owner = {});
    // Stores `record` over the record under way of `owner` with its id and takes
    // the mark off; false (and nothing stored) when there is none.
    bool Complete(const TJournalRecord& record, std::string_view owner);
    // Stores `record` over the record under way of `owner` with its id, which
    // stays under way; false (and nothing stored) when there is none.
    bool Update(const TJournalRecord& record, std::string_view owner);
    // See TJournal::ReserveUnit; `owner`'s record under way `recordId` names
    // the number.
    std::string ReserveUnit(std::string_view recordId, std::string_view owner, const TUnitSeries& series,
                            TUnitSource source, bool given);
    // How many numbers of `series` are still to be given from `source`.
    std::int64_t UnitsLeft(const TUnitSeries& series, TUnitSource source = TUnitSource::Journal);
    // This journal's id on the server (made, or made anew for a copy; see
    // journal_identity).
    std::string JournalId();
    void AddUnitBlock(const TUnitSeries& series, std::int64_t first, std::int64_t last, std::string_view journalId);
    // The highest number of `series` this journal has given, reserved or held.
    std::int64_t HighestUnitNumber(const TUnitSeries& series);
    TUnitSeriesReport SeriesReport(const TUnitSeries& series, TUnitSource source);
    // Records under way are shown as the owner left them, or as interrupted once
    // their owner has ended (JournalOwnerGone).
    std::vector<TJournalRecord> Records(const TJournalFilter& filter);
    // Closes as interrupted the records under way of this host's owners that
    // are proved to have ended, other than `self`; how many, of which program.
    std::vector<TAbandonedProgram> CloseAbandoned(std::string_view self);
    // Notes this program (host, process, boot) as the owner `token`, for when
    // its owner file is gone (journalowner.h); ForgetOwner takes the note away.
    void RegisterOwner(std::string_view token);
    void ForgetOwner(std::string_view token);
    // Whether the owner `token` is proved to have ended.
    bool OwnerGone(std::string_view token) const;

    // The oldest finished records not yet marked forwarded, in the order of
    // appending.
    std::vector<TPendingRecord> Unforwarded(std::size_t limit);
    std::int64_t CountUnforwarded();
    // Marks these records (sequence numbers) as forwarded.
    // Marks these records as forwarded, each only as long as it is the revision
    // that was read.
    void MarkForwarded(const std::vector<TPendingRecord>& sent);

private:
    static int BusyHandler(void* self, int attempt);
    static int WalHook(void* self, sqlite3* db, const char* name, int pages);
    [[noreturn]] void Fail(TJournalError::TStep step, int code) const;
    sqlite3_stmt* Prepare(TJournalError::TStep step, const char* sql) const;
    void Execute(TJournalError::TStep step, const char* sql) const;
    // The layout: refuses what is no journal or a newer one, creates the table
    // of a new journal, and brings an older one up to date (when writing).
    void CheckLayout();
    std::string SelectList() const;
    // The column, or what its rows would hold after the migration when a
    // journal of an earlier layout lacks it.
    std::string ColumnOrDefault(const TJournalField& field) const;
    // Throws TJournalError (step Write) for a record that may not be stored.
    void CheckRecord(const TJournalRecord& record) const;
    std::int64_t NextUnitNumber(const TUnitSeries& series, TJournalError::TStep step);
    void BindText(sqlite3_stmt* statement, int parameter, std::string_view text) const;
    // Steps a statement that must be done, or give a row; throws otherwise.
    void Step(sqlite3_stmt* statement, TJournalError::TStep step) const;
    void StepToRow(sqlite3_stmt* statement, TJournalError::TStep step) const;
    struct TOwnerNote {
        std::string Host;
        std::int64_t Pid = 0;
        std::string BootId;
    };
    std::optional<TOwnerNote> OwnerNote(std::string_view token) const;
    void ForgetEndedOwners(std::string_view self);

    std::filesystem::path file_;
    TJournalStoreOptions options_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    // The table's columns: a journal of an earlier layout, read without being
    // migrated, lacks some.
    std::set<std::string, std::less<>> columns_;
    bool hasOwners_ = false;      // the owners table is there
    bool hasUnitNumbers_ = false; // and the series' tables (unit_numbers, unit_blocks)
    std::chrono::steady_clock::time_point busySince_;
    int readersLock_ = -1; // a reader of the file as it stands (see the constructor)
};

// The file's real path: absolute, every symbolic link followed, so that each
// way of reaching a journal names the same file, its log and its owner files.
std::filesystem::path JournalRealPath(const std::filesystem::path& file);

// "errno 13, Permission denied"
std::string SystemErrorText(int number);

// The message of a record closed because its program ended under it.
extern const std::string_view kAbandonedMessage;
