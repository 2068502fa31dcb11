#pragma once

// How a record under way is known to belong to a program that is still
// running. Internal to the library.
//
// Every program that writes a journal holds an exclusive flock on a file of its
// own beside it, "journal.sqlite-owner-<uuid>", from before its first record
// under way until it ends, and marks its records under way with that uuid. The
// kernel drops the lock when the process ends, however it ends (SIGKILL, a
// crash; a power cut ends every holder at once). So a record under way whose
// owner's lock nobody holds belongs to a program that has ended, and one whose
// lock is held belongs to a live one:
// - the lock belongs to the open file, not to a process number, so a number
//   used again by another process after a death changes nothing;
// - asking needs only a read-only descriptor of the file: a reader of a
//   read-only journal, or of another user's, asks too;
// - the descriptor is closed on exec, so no child outlives the program with it.
// A missing file proves nothing: a person or a script tidying the folder may
// have removed it under a live program. Then the journal's own note of the
// owner (its host, process and boot) is asked instead (JournalProcessGone).
// What cannot be told (a file that cannot be opened for another reason, a file
// system without locks) counts as alive: a record is never taken from a
// program that might still be writing it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

class TJournalOwner {
public:
    // Creates the file and takes its lock. Throws TJournalError (step Open).
    explicit TJournalOwner(const std::filesystem::path& journal);
    // Removes the file, then lets the lock go.
    ~TJournalOwner();
    TJournalOwner(const TJournalOwner&) = delete;
    TJournalOwner& operator=(const TJournalOwner&) = delete;

    const std::string& Token() const { return token_; }
    // The file stays when the owner ends, unlocked: the proof that its records
    // still under way are abandoned.
    void KeepFile() { keepFile_ = true; }

private:
    std::filesystem::path file_;
    std::string token_;
    int fd_ = -1;
    bool keepFile_ = false;
};

enum class TOwnerFile {
    Held,    // locked: the owner runs (also whatever cannot be told)
    Free,    // nobody holds the lock: the owner has ended
    Missing, // no file: not known from the file
};

// What the owner file of `token` says. Held for a token that is no owner's.
TOwnerFile JournalOwnerFileState(const std::filesystem::path& journal, std::string_view token);

// Whether the process `pid` of host `host`, started in the boot `bootId`, has
// ended: another boot of this host has ended it, and in this boot a process
// number no process has. False for another host's (it cannot be asked) and
// whenever it cannot be told; a number that a new process has taken counts as
// alive, which at worst leaves a record under way.
bool JournalProcessGone(std::string_view host, std::int64_t pid, std::string_view bootId);

// The kernel's id of the running boot; empty when it cannot be read.
std::string CurrentBootId();

// Removes the file of an owner that has ended; nothing when it has not.
void RemoveJournalOwnerFile(const std::filesystem::path& journal, std::string_view token);

// Removes every owner file beside the journal whose program has ended: those of
// programs ended before their first record under way leave no record to name
// them.
void RemoveStaleJournalOwnerFiles(const std::filesystem::path& journal);
