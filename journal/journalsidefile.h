#pragma once

// What a program could not put in the journal at once: its records, appended a
// line each to a file of its own beside the journal,
// "journal.sqlite-pending-<uuid>.jsonl", and synced as each is written. Nobody
// else ever writes or locks that file, so while another program holds the
// journal's write lock for a minute, a record is still on the disk within
// moments, before the controller it tells of is touched.
//
// Each line is the record as `--history --format json` prints it; a record
// written again (brought up to date, then finished) is a further line with the
// same id, and the last line of an id is the record. The program keeps the
// file locked (flock) for as long as it lives, as it does its owner file: a
// file whose lock can be taken belongs to a program that has ended, however it
// ended, and the next program that writes the journal takes its records in
// (TakeInSideFiles) and removes it.

#include "journal.h"
#include "journalrecord.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

class TJournalSideFile {
public:
    // The side file of this program for `journal`, which should be the
    // journal's real path. Nothing is created before the first Append.
    explicit TJournalSideFile(const std::filesystem::path& journal);
    // Closed, its lock let go; the file stays when it holds records.
    ~TJournalSideFile();
    TJournalSideFile(const TJournalSideFile&) = delete;
    TJournalSideFile& operator=(const TJournalSideFile&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // Whether the file is there, holding records that may not be in the journal.
    bool Holds() const { return fd_ >= 0; }
    // Appends `record` and returns once it is synced to the disk. Throws
    // TJournalError (step Write) naming the side file.
    void Append(const TJournalRecord& record);
    // Every record in it has reached the journal: the file goes.
    void Remove();

private:
    void Create();

    std::filesystem::path path_;
    int fd_ = -1;
};

// The side files beside a journal as a reader finds them.
struct TSideFileRecords {
    std::filesystem::path File;
    // Its program still runs: its records under way are under way indeed.
    bool OwnerAlive = false;
    // The last line of each id, in the order in which the ids first came.
    std::vector<TJournalRecord> Records;
};

// Every side file beside `journal`, read without writing anything. A line cut
// short (the program was killed while writing it) is passed over, and so is a
// file that cannot be read: it only ever holds what its program could not
// write to the journal yet.
std::vector<TSideFileRecords> ReadSideFiles(const std::filesystem::path& journal);

// `records` as the journal's readers show them once the side files' records
// are added: a side file's record replaces the journal's own of that id when
// it went further (the journal's is under way or interrupted), a record only in
// a side file is added, and one under way whose program has ended is shown
// interrupted. No filter is applied.
std::vector<TJournalRecord> WithSideFiles(std::vector<TJournalRecord> records,
                                          const std::vector<TSideFileRecords>& sideFiles);

// What TakeInSideFiles took from one file.
struct TSideFileTaken {
    std::filesystem::path File;
    std::size_t Records = 0;
    std::size_t Interrupted = 0; // of them, left under way by their program
    bool Removed = false;        // false: the journal refused some, which stay
};

// Takes the records of the side files of programs that have ended into
// `journal`, once each (by id: a record already finished there stays as it
// is), a record under way being closed as interrupted, and removes each file
// taken in whole. Throws TJournalError when the journal cannot be written; the
// files not yet taken in stay for the next time.
std::vector<TSideFileTaken> TakeInSideFiles(TJournal& journal);

// A record as one line of a side file, with its line end.
std::string SideFileLine(const TJournalRecord& record);
