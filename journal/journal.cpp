#include "journal.h"

#include "journalowner.h"
#include "journalsidefile.h"
#include "journalstore.h"

#include <cstdlib>

namespace {

std::string StepText(TJournalError::TStep step)
{
    switch (step) {
    case TJournalError::TStep::Open:
        return "Unable to open journal ";
    case TJournalError::TStep::Write:
        return "Unable to write to journal ";
    case TJournalError::TStep::Read:
        return "Unable to read journal ";
    }
    return "Unable to use journal ";
}

} // namespace

TJournalError::TJournalError(TStep step, const std::filesystem::path& file, const std::string& cause, TKind kind)
    : std::runtime_error(StepText(step) + file.string() + ": " + cause), step_(step), kind_(kind), file_(file),
      cause_(cause)
{
}

std::string TAbandonedProgram::Description() const
{
    std::string text = ProcessId > 0 ? "process " + std::to_string(ProcessId) : std::string("a program");
    if (!Host.empty())
        text += " on " + Host;
    if (!FrontEnd.empty())
        text += " (" + FrontEnd + ")";
    return text;
}

TJournal::TJournal(std::filesystem::path file, TJournalOptions options) : file_(JournalRealPath(file))
{
    TJournalStoreOptions storeOptions;
    storeOptions.BusyTimeout = options.BusyTimeout;
    storeOptions.KeepWaiting = std::move(options.KeepWaiting);
    store_ = std::make_unique<TJournalStore>(file_, std::move(storeOptions));
    owner_ = std::make_unique<TJournalOwner>(file_);
    // The note of this program goes in with its first record under way, the
    // first time it is needed: opening writes nothing, so a journal another
    // program holds locked for a minute opens at once.
    RemoveStaleJournalOwnerFiles(file_);
}

void TJournal::NoteOwner()
{
    if (ownerNoted_)
        return;
    store_->RegisterOwner(owner_->Token());
    ownerNoted_ = true;
}

TJournal::~TJournal()
{
    // Records left under way: the owner file, unlocked once the lock goes, is
    // the proof that they are abandoned (the process may well live on). The
    // note of the owner is not taken away here, where another writer could
    // hold the closing program up; the next writer that finds it ended does.
    if (!begun_.empty())
        owner_->KeepFile();
}

void TJournal::Begin(const TJournalRecord& record)
{
    std::lock_guard lock(mutex_);
    TJournalRecord underWay = record;
    underWay.Outcome = std::string(kOutcomeUnderWay);
    NoteOwner();
    store_->Append(underWay, owner_->Token());
    begun_.insert(record.Id);
    CloseAbandonedQuietly();
}

std::string TJournal::ReserveUnit(const std::string& recordId, const TUnitSeries& series, TUnitSource source,
                                  bool given)
{
    std::lock_guard lock(mutex_);
    if (!begun_.contains(recordId))
        throw TJournalError(TJournalError::TStep::Write, file_,
                            "no record under way of this program has the id " + recordId,
                            TJournalError::TKind::Refused);
    return store_->ReserveUnit(recordId, owner_->Token(), series, source, given);
}

std::int64_t TJournal::UnitsLeft(const TUnitSeries& series, TUnitSource source) const
{
    std::lock_guard lock(mutex_);
    return store_->UnitsLeft(series, source);
}

std::string TJournal::JournalId()
{
    std::lock_guard lock(mutex_);
    return store_->JournalId();
}

void TJournal::AddUnitBlock(const TUnitSeries& series, std::int64_t first, std::int64_t last)
{
    std::lock_guard lock(mutex_);
    store_->AddUnitBlock(series, first, last, store_->JournalId());
}

std::int64_t TJournal::HighestUnitNumber(const TUnitSeries& series) const
{
    std::lock_guard lock(mutex_);
    return store_->HighestUnitNumber(series);
}

void TJournal::Update(const TJournalRecord& record)
{
    std::lock_guard lock(mutex_);
    TJournalRecord underWay = record;
    underWay.Outcome = std::string(kOutcomeUnderWay);
    if (!begun_.contains(record.Id) || !store_->Update(underWay, owner_->Token()))
        throw TJournalError(TJournalError::TStep::Write, file_,
                            "no record under way of this program has the id " + record.Id,
                            TJournalError::TKind::Refused);
}

void TJournal::Append(const TJournalRecord& record)
{
    std::lock_guard lock(mutex_);
    // Only a record begun here is looked for: finishing it takes the write lock
    // even when there is nothing to finish.
    const auto begun = begun_.find(record.Id);
    if (begun == begun_.end() || !store_->Complete(record, owner_->Token()))
        store_->Append(record);
    if (begun != begun_.end())
        begun_.erase(begun);
    CloseAbandonedQuietly();
}

std::size_t TJournal::CloseAbandoned()
{
    std::size_t closed = 0;
    for (const TAbandonedProgram& program : CloseAbandonedPrograms())
        closed += program.Records;
    return closed;
}

std::vector<TAbandonedProgram> TJournal::CloseAbandonedPrograms()
{
    std::lock_guard lock(mutex_);
    return store_->CloseAbandoned(owner_->Token());
}

void TJournal::CloseAbandonedQuietly()
{
    try {
        store_->CloseAbandoned(owner_->Token());
    } catch (const TJournalError&) {
        // The caller's record is stored; the others wait for the next write,
        // and every reader shows them as interrupted meanwhile.
    }
}

std::vector<TJournalRecord> TJournal::Records(std::string_view since) const
{
    TJournalFilter filter;
    filter.Since = since;
    return Records(filter);
}

std::vector<TJournalRecord> TJournal::Records(const TJournalFilter& filter) const
{
    std::lock_guard lock(mutex_);
    return store_->Records(filter);
}

std::int64_t TJournal::CountUnforwarded() const
{
    std::lock_guard lock(mutex_);
    return store_->CountUnforwarded();
}

std::vector<TJournalRecord> ReadJournal(const std::filesystem::path& file, std::string_view since)
{
    TJournalFilter filter;
    filter.Since = since;
    return ReadJournal(file, filter);
}

std::vector<TJournalRecord> ReadJournal(const std::filesystem::path& file, const TJournalFilter& filter)
{
    TJournalStoreOptions options;
    options.ReadOnly = true;
    TJournalStore store(file, std::move(options));
    const std::vector<TSideFileRecords> sideFiles = ReadSideFiles(JournalRealPath(file));
    if (sideFiles.empty())
        return store.Records(filter);
    // A side file's record may stand in for a row of the journal that the
    // filter judges otherwise (an interrupted row the program went on to
    // finish): the two are merged first, and judged as one. Every record of a
    // side file shares its start with the row it replaces.
    TJournalFilter started;
    started.Since = filter.Since;
    std::vector<TJournalRecord> records = WithSideFiles(store.Records(started), sideFiles);
    std::erase_if(records, [&](const TJournalRecord& record) { return !filter.Keeps(record); });
    return records;
}

std::int64_t UnitsLeftIn(const std::filesystem::path& file, const TUnitSeries& series, TUnitSource source)
{
    TJournalStoreOptions options;
    options.ReadOnly = true;
    return TJournalStore(file, std::move(options)).UnitsLeft(series, source);
}

TUnitSeriesReport UnitSeriesReportIn(const std::filesystem::path& file, const TUnitSeries& series,
                                     TUnitSource source)
{
    TJournalStoreOptions options;
    options.ReadOnly = true;
    return TJournalStore(file, std::move(options)).SeriesReport(series, source);
}
