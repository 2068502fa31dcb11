/*
 * Keeps a program's own file of JSON lines beside the journal, "<journal>-pending-<uuid>.jsonl",
 * and reads such files back. A TJournalSideFile names its file at construction and creates it only
 * on the first Append: it is made and exclusively locked under a ".new" name, then renamed, so
 * that a file under its real name is always locked while its program lives. Each Append writes one
 * line and syncs it, and Remove unlinks the file while still holding the lock. ReadSideFiles
 * reports each file's records and whether its program still holds the lock; WithSideFiles merges
 * those records into the journal's. TakeInSideFiles moves the records of ended programs into the
 * journal and deletes each file it took in whole.
 */
#include "journalsidefile.h"

#include "journalfields.h"
#include "journalhistory.h"
#include "journalstore.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr std::string_view kSideInfix = "-pending-";
constexpr std::string_view kSideSuffix = ".jsonl";
// The name a new side file has until its lock is taken: a file under its own
// name is locked from the moment it is there, so that nobody takes it for the
// file of a program that has ended.
constexpr std::string_view kUnlockedSuffix = ".new";
constexpr std::size_t kTokenLength = 36;

// Only the length, prefix and suffix are checked; a file still under its ".new" name ends in
// ".jsonl.new", so it is never listed.
bool IsSideFileOf(const std::filesystem::path& journal, const std::filesystem::path& file)
{
    const std::string prefix = journal.filename().string() + std::string(kSideInfix);
    const std::string name = file.filename().string();
    return name.size() == prefix.size() + kTokenLength + kSideSuffix.size() && name.starts_with(prefix) &&
           name.ends_with(kSideSuffix);
}

std::vector<std::filesystem::path> SideFilesOf(const std::filesystem::path& journal)
{
    std::vector<std::filesystem::path> files;
    const std::filesystem::path folder = journal.has_parent_path() ? journal.parent_path() : ".";
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (IsSideFileOf(journal, entry->path()))
            files.push_back(entry->path());
    }
    // Sorted so that files are read, and merged in WithSideFiles, in the same path order on every
    // run.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<TJournalRecord> ParseLines(std::istream& in)
{
    std::vector<TJournalRecord> records;
    std::map<std::string, std::size_t> at;
    std::string line;
    while (std::getline(in, line)) {
        // Parsing without exceptions yields a discarded value for a line that is not JSON, such as
        // one cut short by a kill, and the is_object test skips it.
        const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        if (!object.is_object())
            continue;
        TJournalRecord record;
        bool whole = true;
        for (const TJournalField& field : kJournalFields) {
            const auto value = object.find(field.Name);
            // A field the writing program did not know of keeps a new
            // record's value.
            if (value == object.end())
                continue;
            // A present field of the wrong type drops the whole line, so a record is never half
            // filled from a malformed object.
            if (field.Kind == TFieldKind::Integer && value->is_number_integer())
                record.*field.IntegerMember = value->get<std::int64_t>();
            else if (field.Kind != TFieldKind::Integer && value->is_string())
                record.*field.TextMember = value->get<std::string>();
            else
                whole = false;
        }
        if (!whole || record.Id.empty())
            continue;
        // A later line for the same Id replaces the earlier one in its first position: an "under
        // way" line followed by the finished line for that Id yields one record holding the
        // finished contents.
        const auto [known, added] = at.try_emplace(record.Id, records.size());
        if (added)
            records.push_back(std::move(record));
        else
            records[known->second] = std::move(record);
    }
    return records;
}

bool Unfinished(const TJournalRecord& record)
{
    // Interrupted counts as unfinished, so that a later finished record of the same session can
    // still replace it.
    return record.Outcome == kOutcomeUnderWay || record.Outcome == kOutcomeInterrupted;
}

// A record under way whose program has ended, as every reader shows it.
TJournalRecord Closed(TJournalRecord record)
{
    record.Outcome = std::string(kOutcomeInterrupted);
    record.Message = std::string(kAbandonedMessage);
    return record;
}

} // namespace

// Only the name is chosen here; nothing is created until the first Append.
TJournalSideFile::TJournalSideFile(const std::filesystem::path& journal)
    : path_(journal.string() + std::string(kSideInfix) + NewJournalId() + std::string(kSideSuffix))
{
}

TJournalSideFile::~TJournalSideFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void TJournalSideFile::Create()
{
    const std::filesystem::path unlocked(path_.string() + std::string(kUnlockedSuffix));
    // O_EXCL means an existing file is never reused; O_APPEND keeps every write at the end of the
    // file.
    const int fd = ::open(unlocked.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0)
        throw TJournalError(TJournalError::TStep::Write, path_, SystemErrorText(errno));
    // A lock or rename failure removes the ".new" file, so no unlocked file is left under either
    // name, and throws a Write error.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(unlocked.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(unlocked.c_str());
        throw TJournalError(TJournalError::TStep::Write, path_, SystemErrorText(error));
    }
    fd_ = fd;
    // The new name lasts a power cut only once its folder is synced.
    const std::filesystem::path folder = path_.has_parent_path() ? path_.parent_path() : ".";
    // A failure to sync the folder is ignored; the file is already created and locked.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

void TJournalSideFile::Append(const TJournalRecord& record)
{
    // The first Append creates the file, so a program that never appends leaves no side file.
    if (fd_ < 0)
        Create();
    // One write for the line: a program killed in the middle leaves a line
    // cut short, which the readers pass over, never half of two.
    const std::string line = SideFileLine(record);
    std::string_view left = line;
    // The loop finishes a partial write; a write of zero bytes is reported as ENOSPC, since errno
    // says nothing then.
    while (!left.empty()) {
        const ssize_t written = ::write(fd_, left.data(), left.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw TJournalError(TJournalError::TStep::Write, path_, SystemErrorText(written < 0 ? errno : ENOSPC));
        left.remove_prefix(static_cast<std::size_t>(written));
    }
    // The line is flushed to disk before Append returns, and a failure there throws like a failed
    // write.
    if (::fdatasync(fd_) != 0)
        throw TJournalError(TJournalError::TStep::Write, path_, SystemErrorText(errno));
}

void TJournalSideFile::Remove()
{
    if (fd_ < 0)
        return;
    // Unlinked while still locked: nobody takes in a file that is going.
    ::unlink(path_.c_str());
    ::close(fd_);
    // Reset so that Remove is a no-op a second time, and so that a later Append creates the file
    // again under the same name.
    fd_ = -1;
}

std::string SideFileLine(const TJournalRecord& record)
{
    // A side file line has the same form as a line of the history's JSON output.
    return FormatHistoryJson({record});
}

std::vector<TSideFileRecords> ReadSideFiles(const std::filesystem::path& journal)
{
    std::vector<TSideFileRecords> found;
    for (const std::filesystem::path& file : SideFilesOf(journal)) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            continue;
        // Shared, so that two readers asking at once do not take each other
        // for the program.
        const bool alive = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
        ::close(fd);
        std::ifstream in(file, std::ios::binary);
        if (!in)
            continue;
        TSideFileRecords side{file, alive, ParseLines(in)};
        // A file with no readable record adds nothing.
        if (!side.Records.empty())
            found.push_back(std::move(side));
    }
    return found;
}

std::vector<TJournalRecord> WithSideFiles(std::vector<TJournalRecord> records,
                                          const std::vector<TSideFileRecords>& sideFiles)
{
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < records.size(); ++i)
        at.emplace(records[i].Id, i);
    for (const TSideFileRecords& side : sideFiles) {
        for (TJournalRecord record : side.Records) {
            // A record under way whose program no longer holds its file's lock is shown as
            // interrupted, just as the journal's own readers show it.
            if (record.Outcome == kOutcomeUnderWay && !side.OwnerAlive)
                record = Closed(std::move(record));
            const auto known = at.find(record.Id);
            if (known == at.end()) {
                at.emplace(record.Id, records.size());
                records.push_back(std::move(record));
            } else if (TJournalRecord& kept = records[known->second];
                       Unfinished(kept) && (!Unfinished(record) || record.Ended >= kept.Ended)) {
                kept = std::move(record);
            }
        }
    }
    return records;
}

std::vector<TSideFileTaken> TakeInSideFiles(TJournal& journal)
{
    std::vector<TSideFileTaken> taken;
    for (const std::filesystem::path& file : SideFilesOf(journal.File())) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            continue;
        // The exclusive lock is what makes a single reader the one taker: while it is held, no
        // other program can take this file in as well.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Its program runs, and takes its records in itself.
            ::close(fd);
            continue;
        }
        std::ifstream in(file, std::ios::binary);
        TSideFileTaken result{file};
        bool whole = true;
        try {
            for (TJournalRecord record : ParseLines(in)) {
                if (record.Outcome == kOutcomeUnderWay) {
                    record = Closed(std::move(record));
                    ++result.Interrupted;
                }
                try {
                    journal.Append(record);
                    ++result.Records;
                } catch (const TJournalError& e) {
                    // A record the journal refuses leaves the file in place with its records; any
                    // other error closes the descriptor and propagates.
                    if (e.Kind() != TJournalError::TKind::Refused)
                        throw;
                    whole = false;
                }
            }
        } catch (...) {
            ::close(fd);
            throw;
        }
        // The file goes only when every record was accepted, so nothing refused is lost.
        if (whole) {
            // Removed while still locked: nobody takes it in twice.
            ::unlink(file.c_str());
            result.Removed = true;
        }
        ::close(fd);
        // A file from which nothing was appended and which stays is not reported.
        if (result.Records > 0 || result.Removed)
            taken.push_back(std::move(result));
    }
    return taken;
}
