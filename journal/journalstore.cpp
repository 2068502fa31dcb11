#include "journalstore.h"

#include "journalfields.h"

#include "journalowner.h"
#include "unitseries.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using TStep = TJournalError::TStep;

// Raised when the table's layout changes; a file of a later layout is refused
// rather than written in a form its program would not expect.
constexpr int kSchemaVersion = 5;

// A unit's whole history is one lookup. unit_series holds, for each series a
// bench gives numbers from (known by its format), the next number to give.
constexpr const char* kUnitIndexSql = "CREATE INDEX IF NOT EXISTS sessions_unit ON sessions (unit);\n"
                                      "CREATE TABLE IF NOT EXISTS unit_series (\n"
                                      "  format TEXT PRIMARY KEY,\n"
                                      "  next INTEGER NOT NULL\n"
                                      ");\n";

// owners: each program that writes the journal, by the token its records
// under way carry, with what proves it has ended when its owner file is gone
// (journalowner.h): its host, process and the boot it ran in.
constexpr const char* kOwnersSql = "CREATE TABLE IF NOT EXISTS owners (\n"
                                   "  token TEXT PRIMARY KEY,\n"
                                   "  host TEXT NOT NULL,\n"
                                   "  pid INTEGER NOT NULL,\n"
                                   "  boot_id TEXT NOT NULL,\n"
                                   "  since TEXT NOT NULL\n"
                                   ");\n";

// Every number a series has handed out, one row each (or a run of them, when
// void together): reserved for a unit's record until the line carrying it is
// sent, then given; void, with the reason, when it will never be a unit's.
// unit_blocks: the numbers the factory server gave this journal, a block at a
// time, and how far each has been used. journal_identity: this journal's id
// on the server, and where it was when the id was made: a journal found
// elsewhere is a copy, and the rest of its blocks belongs to the original.
//
// The triggers settle a reserved number with the write of its record, in the
// same statement: a record that says the line was sent makes the number the
// unit's; a record finished (or closed as interrupted) before that voids it
// and takes it out of the record.
std::string UnitNumbersSql()
{
    // A quote in the message would end the literal.
    std::string abandoned;
    for (const char c : kAbandonedMessage)
        abandoned += c == '\'' ? std::string("''") : std::string(1, c);
    return "CREATE TABLE IF NOT EXISTS unit_numbers (\n"
           "  format TEXT NOT NULL,\n"
           "  first INTEGER NOT NULL,\n"
           "  last INTEGER NOT NULL,\n"
           "  unit TEXT NOT NULL,\n"
           "  state TEXT NOT NULL,\n"
           "  record_id TEXT NOT NULL DEFAULT '',\n"
           "  reason TEXT NOT NULL DEFAULT '',\n"
           "  at TEXT NOT NULL,\n"
           "  PRIMARY KEY (format, first)\n"
           ");\n"
           "CREATE INDEX IF NOT EXISTS unit_numbers_record ON unit_numbers (record_id) WHERE state = 'reserved';\n"
           "CREATE TABLE IF NOT EXISTS unit_blocks (\n"
           "  format TEXT NOT NULL,\n"
           "  first INTEGER NOT NULL,\n"
           "  last INTEGER NOT NULL,\n"
           "  next INTEGER NOT NULL,\n"
           "  journal_id TEXT NOT NULL,\n"
           "  taken TEXT NOT NULL,\n"
           "  PRIMARY KEY (format, first)\n"
           ");\n"
           "CREATE TABLE IF NOT EXISTS journal_identity (\n"
           "  id TEXT NOT NULL,\n"
           "  host TEXT NOT NULL,\n"
           "  path TEXT NOT NULL\n"
           ");\n"
           "CREATE TRIGGER IF NOT EXISTS unit_sent AFTER UPDATE OF unit_line ON sessions\n"
           "WHEN NEW.unit_line IN ('sent', 'acknowledged', 'refused') BEGIN\n"
           "  UPDATE unit_numbers SET state = 'given', at = NEW.ended\n"
           "  WHERE record_id = NEW.id AND state = 'reserved';\n"
           "END;\n"
           "CREATE TRIGGER IF NOT EXISTS unit_settled AFTER UPDATE OF owner ON sessions\n"
           "WHEN NEW.owner IS NULL BEGIN\n"
           "  UPDATE unit_numbers SET state = 'void', at = NEW.ended, reason = CASE NEW.message\n"
           "    WHEN '" + abandoned + "'\n"
           "    THEN 'the programmer ended between reserving it and sending the line that carries it'\n"
           "    ELSE 'not sent, the session ended first: ' || NEW.message END\n"
           "  WHERE record_id = NEW.id AND state = 'reserved' AND NEW.unit_line IN ('', 'reserved');\n"
           "  UPDATE sessions SET unit = '', unit_line = '' WHERE id = NEW.id AND NEW.unit_line = 'reserved';\n"
           "  UPDATE sessions SET unit = (SELECT unit FROM unit_numbers WHERE record_id = NEW.id AND state = 'given')\n"
           "  WHERE id = NEW.id AND NEW.unit = '' AND NEW.unit_line = ''\n"
           "    AND EXISTS (SELECT 1 FROM unit_numbers WHERE record_id = NEW.id AND state = 'given');\n"
           "END;\n";
}

// The name the layout's check gives a file it will not take for a journal.
constexpr const char* kNotAJournal = "not a journal";

std::string ColumnType(const TJournalField& field)
{
    std::string type = field.Kind == TFieldKind::Integer ? "INTEGER NOT NULL" : "TEXT NOT NULL";
    // A column added to a table that holds rows needs a value for them.
    if (field.Layout > 1)
        type += field.Kind == TFieldKind::Integer ? " DEFAULT 0" : " DEFAULT ''";
    return type;
}

// The first row of the table is sequence 1; AUTOINCREMENT keeps a number from
// ever being handed out twice, so the order of appending survives deletions.
// `owner` marks a record under way with its program's token (journalowner.h)
// and is NULL once the record is finished; `forwarded` is NULL until the
// server has the record; `revision` counts the times the row was replaced by
// its record's completion, so that a forwarding mark is only set on the version
// that was sent. None of them leaves the bench.
std::string TableSql()
{
    std::string sql = "CREATE TABLE IF NOT EXISTS sessions (\n"
                      "  seq INTEGER PRIMARY KEY AUTOINCREMENT,\n";
    for (const TJournalField& field : kJournalFields) {
        sql += "  ";
        sql += field.Name;
        sql += " " + ColumnType(field);
        if (field.Name == "id")
            sql += " UNIQUE";
        sql += ",\n";
    }
    sql += "  forwarded TEXT,\n  owner TEXT,\n  revision INTEGER NOT NULL DEFAULT 0\n);\n"
           "CREATE INDEX IF NOT EXISTS sessions_started ON sessions (started);\n"
           "CREATE INDEX IF NOT EXISTS sessions_unforwarded ON sessions (seq) WHERE forwarded IS NULL;\n"
           "CREATE INDEX IF NOT EXISTS sessions_open ON sessions (owner) WHERE owner IS NOT NULL;\n" +
           std::string(kUnitIndexSql) + kOwnersSql + UnitNumbersSql();
    return sql;
}

// From layout `from` to kSchemaVersion; the rows keep every field they had.
std::string MigrationSql(int from)
{
    std::string sql;
    for (const TJournalField& field : kJournalFields) {
        if (field.Layout > from)
            sql += "ALTER TABLE sessions ADD COLUMN " + std::string(field.Name) + " " + ColumnType(field) + ";\n";
    }
    if (from < 2)
        sql += "ALTER TABLE sessions ADD COLUMN owner TEXT;\n"
               "CREATE INDEX IF NOT EXISTS sessions_open ON sessions (owner) WHERE owner IS NOT NULL;\n";
    if (from < 3)
        sql += kUnitIndexSql;
    if (from < 4) {
        sql += "ALTER TABLE sessions ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;\n";
        sql += kOwnersSql;
    }
    if (from < 5)
        sql += UnitNumbersSql();
    return sql;
}

std::string ColumnList()
{
    std::string columns;
    for (const TJournalField& field : kJournalFields) {
        if (!columns.empty())
            columns += ", ";
        columns += field.Name;
    }
    return columns;
}

// A record whose id is there already replaces a row still under way or one
// closed as interrupted by another program: the completion of a record whose
// program was taken for ended (its row closed by another) must land, and go to
// the server again. A finished row stays as it is: the same record taken in
// twice. Either way nothing fails, so a completion is never retried for ever.
std::string InsertSql()
{
    std::string sql = "INSERT INTO sessions (" + ColumnList() + ", owner) VALUES (";
    for (std::size_t i = 0; i <= kJournalFieldCount; ++i)
        sql += i == 0 ? "?" : ", ?";
    sql += ") ON CONFLICT (id) DO UPDATE SET ";
    for (const TJournalField& field : kJournalFields)
        if (field.Name != "id")
            sql += std::string(field.Name) + " = excluded." + std::string(field.Name) + ", ";
    const std::string parameter = std::to_string(kJournalFieldCount + 2);
    return sql + "owner = excluded.owner, forwarded = NULL, revision = revision + 1 WHERE owner IS NOT NULL OR "
                 "(outcome = 'interrupted' AND message = ?" + parameter + ")";
}

// Every field from the record over the owner's record under way with this id,
// which stays under way.
std::string UpdateSql()
{
    std::string sql = "UPDATE sessions SET ";
    for (std::size_t i = 0; i < kJournalFieldCount; ++i)
        sql += std::string(kJournalFields[i].Name) + " = ?" + std::to_string(i + 1) + ", ";
    const std::string id = std::to_string(kJournalFieldCount + 1);
    const std::string owner = std::to_string(kJournalFieldCount + 2);
    return sql + "outcome = '" + std::string(kOutcomeUnderWay) + "' WHERE id = ?" + id + " AND owner = ?" + owner;
}

// Every field from the record, the mark taken off; the record is the owner's
// one under way with this id.
std::string CompleteSql()
{
    std::string sql = "UPDATE sessions SET ";
    for (std::size_t i = 0; i < kJournalFieldCount; ++i)
        sql += std::string(kJournalFields[i].Name) + " = ?" + std::to_string(i + 1) + ", ";
    const std::string id = std::to_string(kJournalFieldCount + 1);
    const std::string owner = std::to_string(kJournalFieldCount + 2);
    return sql + "owner = NULL WHERE id = ?" + id + " AND owner = ?" + owner;
}

// A path as an SQLite URI, for the parameters only a URI can carry.
std::string FileUri(const std::filesystem::path& file)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const char c : file.string()) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 0x0F];
        }
    }
    return uri;
}

bool IsFullError(int systemErrno)
{
    return systemErrno == ENOSPC || systemErrno == EDQUOT || systemErrno == EFBIG;
}

// The error number of the system call that failed last on the connection.
// SQLite's own record of it is taken after further calls that may have reset
// errno, so the files' own records are asked too: the write-ahead log's first,
// since every change goes there.
int LastSystemErrno(sqlite3* db)
{
    if (const int recorded = sqlite3_system_errno(db); recorded != 0)
        return recorded;
    sqlite3_file* log = nullptr;
    int fileErrno = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK && log && log->pMethods &&
        log->pMethods->xFileControl(log, SQLITE_FCNTL_LAST_ERRNO, &fileErrno) == SQLITE_OK && fileErrno != 0)
        return fileErrno;
    fileErrno = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &fileErrno) == SQLITE_OK)
        return fileErrno;
    return 0;
}

// Why the file, or its folder where the log and the index must be created, may
// not be written (or, `reading`, why the file may not be read); empty when they
// may. SQLite tries a read-only open after a refused one, so its own error
// number tells of the retry, not of the refusal.
std::string AccessProblem(const std::filesystem::path& file, bool reading)
{
    if (reading)
        return ::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) != 0 ? SystemErrorText(errno) : std::string();
    std::error_code ignored;
    if (std::filesystem::exists(file, ignored) &&
        ::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
        return SystemErrorText(errno);
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return "folder " + folder.string() + ": " + SystemErrorText(errno);
    return {};
}

// SQLite's own text for the failure, with the system's error where a system call
// failed. A file that is no database at all is no journal. SQLite reports a write refused with EFBIG (a file-size limit) as an
// I/O error; it is the same condition as a full disk to whoever must act on it.
std::string Cause(sqlite3* db, int code, const std::filesystem::path& file, bool reading)
{
    std::string cause = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    const int primary = code & 0xFF;
    if (primary == SQLITE_NOTADB)
        return std::string(kNotAJournal) + " (" + cause + ")";
    if (primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY) {
        const std::string problem = AccessProblem(file, reading);
        if (!problem.empty())
            return cause + " (" + problem + ")";
    }
    // SQLITE_FULL already says what happened (SQLite reports ENOSPC so).
    if (!db || (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN))
        return cause;
    const int systemErrno = primary == SQLITE_IOERR ? LastSystemErrno(db) : sqlite3_system_errno(db);
    if (systemErrno == 0)
        return cause;
    if (primary == SQLITE_IOERR && IsFullError(systemErrno))
        cause = sqlite3_errstr(SQLITE_FULL);
    return cause + " (" + SystemErrorText(systemErrno) + ")";
}

// What the caller may do about a failed call (see TJournalError::TKind).
TJournalError::TKind KindOf(int code)
{
    switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return TJournalError::TKind::Busy;
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
        return TJournalError::TKind::Refused;
    default:
        return TJournalError::TKind::Unavailable;
    }
}

struct TFinalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using TStatementPtr = std::unique_ptr<sqlite3_stmt, TFinalize>;

std::string ColumnText(sqlite3_stmt* statement, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))) : std::string();
}

// The record's fields from columns `first` onwards, in kJournalFields' order.
TJournalRecord ReadRecord(sqlite3_stmt* statement, int first)
{
    TJournalRecord record;
    int column = first;
    for (const TJournalField& field : kJournalFields) {
        if (field.Kind == TFieldKind::Integer)
            record.*field.IntegerMember = sqlite3_column_int64(statement, column);
        else
            record.*field.TextMember = ColumnText(statement, column);
        ++column;
    }
    return record;
}

// Binds the record's fields to parameters 1 onwards, in kJournalFields' order,
// texts as valid UTF-8; returns the next parameter's number.
int BindRecord(sqlite3_stmt* statement, const TJournalRecord& record)
{
    int parameter = 1;
    for (const TJournalField& field : kJournalFields) {
        if (field.Kind == TFieldKind::Integer) {
            sqlite3_bind_int64(statement, parameter, record.*field.IntegerMember);
        } else {
            const std::string text = ValidUtf8(record.*field.TextMember);
            sqlite3_bind_text(statement, parameter, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
        ++parameter;
    }
    return parameter;
}

// A new file's name is durable only once its folder is synced; SQLite syncs the
// file's content but not the folder that names it.
std::filesystem::path WalFile(const std::filesystem::path& file)
{
    std::filesystem::path log = file;
    log += "-wal";
    return log;
}

// SQLite's default: a log of that many pages is folded into the file.
constexpr int kCheckpointPages = 1000;

// The bytes of the file that SQLite's connections lock (never data: SQLite
// keeps no data there): a reader's shared lock on its range keeps any other
// connection from the exclusive lock it needs to fold the log into the file on
// closing. Beyond them, a byte of this program's own tells its writers that an
// immutable reader is there.
constexpr off_t kSqliteSharedFirst = 0x40000002;
constexpr off_t kSqliteSharedSize = 510;
constexpr off_t kImmutableReaderByte = 0x40000000 + 1024;

bool LockRange(int fd, short type, off_t start, off_t length)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    // Open-file-description locks: closing another descriptor of the file in
    // this process (SQLite's own) does not drop them.
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// The descriptors of journal files this program opens itself, beside SQLite's.
// Closing any descriptor of a file drops every POSIX lock the process holds on
// it, SQLite's own among them: a writer of this process would then look to
// another program like no connection at all, and that program, closing last
// as it believes, would fold the log in and delete it while this writer goes
// on appending to the deleted file, whose records nobody else ever sees. So a
// descriptor of a file that a connection of this process has open is parked
// instead, unlocked, and closed once the last of them has gone.
class TJournalDescriptors {
public:
    // Never destroyed: a writer's thread left running at the program's end
    // may still close its connection after the statics have gone.
    static TJournalDescriptors& Instance()
    {
        static auto* const descriptors = new TJournalDescriptors;
        return *descriptors;
    }

    // A connection of this process has the file open, or has closed it.
    void Opened(const std::filesystem::path& file) { Change(file, +1); }
    void Closed(const std::filesystem::path& file) { Change(file, -1); }

    void Close(int fd)
    {
        struct stat status {};
        std::lock_guard lock(mutex_);
        if (::fstat(fd, &status) == 0) {
            const auto found = files_.find({status.st_dev, status.st_ino});
            if (found != files_.end() && found->second.Connections > 0) {
                struct flock unlock {};
                unlock.l_type = F_UNLCK;
                unlock.l_whence = SEEK_SET;
                ::fcntl(fd, F_OFD_SETLK, &unlock); // its own locks go now, all the same
                found->second.Parked.push_back(fd);
                return;
            }
        }
        ::close(fd);
    }

private:
    struct TFile {
        int Connections = 0;
        std::vector<int> Parked;
    };

    void Change(const std::filesystem::path& file, int by)
    {
        struct stat status {};
        if (::stat(file.c_str(), &status) != 0)
            return;
        std::lock_guard lock(mutex_);
        TFile& known = files_[{status.st_dev, status.st_ino}];
        known.Connections = std::max(0, known.Connections + by);
        if (known.Connections > 0)
            return;
        for (const int fd : known.Parked)
            ::close(fd);
        files_.erase({status.st_dev, status.st_ino});
    }

    std::mutex mutex_;
    std::map<std::pair<dev_t, ino_t>, TFile> files_;
};

// A descriptor holding the readers' locks on `file`, or -1 when they could not
// be taken in `timeout` (a writer folding its log in holds the file
// exclusively for a moment; a file system without locks never gives them).
int HoldReadersLock(const std::filesystem::path& file, std::chrono::milliseconds timeout)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (LockRange(fd, F_RDLCK, kSqliteSharedFirst, kSqliteSharedSize) &&
            LockRange(fd, F_RDLCK, kImmutableReaderByte, 1))
            return fd;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    TJournalDescriptors::Instance().Close(fd);
    return -1;
}

bool ReadersHoldJournal(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kImmutableReaderByte;
    lock.l_len = 1;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    TJournalDescriptors::Instance().Close(fd);
    return held;
}

void SyncFolder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return; // the records are synced all the same; only a power cut right now could lose the name
    ::fsync(fd);
    ::close(fd);
}

} // namespace

const std::string_view kAbandonedMessage =
    "The programmer ended during the session (killed, crashed or powered off) and left it unfinished";

std::filesystem::path JournalRealPath(const std::filesystem::path& file)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path path = fs::absolute(file, error);
    if (error)
        return file;
    // A link to a journal not made yet is followed by hand, so that the journal
    // is made, and known, where it points.
    for (int hops = 0; hops < 40 && fs::is_symlink(path, error); ++hops) {
        const fs::path target = fs::read_symlink(path, error);
        if (error)
            break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    fs::path real = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : real;
}

std::string SystemErrorText(int number)
{
    return "errno " + std::to_string(number) + ", " + std::strerror(number);
}

TJournalStore::TJournalStore(std::filesystem::path file, TJournalStoreOptions options)
    : file_(JournalRealPath(file)), options_(std::move(options))
{
    const TStep step = options_.ReadOnly ? TStep::Read : TStep::Open;
    std::error_code error;
    const bool existed = std::filesystem::exists(file_, error);
    std::string name = file_.string();
    int flags = SQLITE_OPEN_EXRESCODE;
    if (options_.ReadOnly) {
        // Reading makes nothing: not the file, and not a journal of a file that
        // is none.
        struct stat status {};
        if (::stat(file_.c_str(), &status) != 0)
            throw TJournalError(step, file_, "the file does not exist (" + SystemErrorText(errno) + ")");
        if (S_ISDIR(status.st_mode))
            throw TJournalError(step, file_, std::string(kNotAJournal) + " (a folder)");
        // With a write-ahead log, SQLite's own protocol gives a consistent
        // snapshot (through the log's index, or a private copy of it when the
        // index may not be written). Without one, no program has the journal
        // open, and opening it as usual would make the log and its index beside
        // it, owned by the reader, where the next writer might not use them. So
        // the file is read as it stands, immutable, while a lock keeps every
        // writer that starts meanwhile from folding its log into the file (see
        // HoldReadersLock); a log made between the look and the lock is seen
        // after it.
        name = FileUri(file_) + "?mode=ro";
        if (!std::filesystem::exists(WalFile(file_), error)) {
            readersLock_ = HoldReadersLock(file_, options_.BusyTimeout);
            const std::filesystem::path folder = file_.parent_path();
            // Without the lock (a file system without locks), only a folder
            // where no log can be made proves that nobody is writing.
            const bool nobodyWrites =
                readersLock_ >= 0 || ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0;
            if (nobodyWrites && !std::filesystem::exists(WalFile(file_), error)) {
                name += "&immutable=1";
            } else if (readersLock_ >= 0) {
                TJournalDescriptors::Instance().Close(readersLock_);
                readersLock_ = -1;
            }
        }
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
    } else {
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        // SQLite names the log after the name it is given: two programs using
        // the journal under two names would each keep a log of its own, and a
        // record in one is lost to the other.
        struct stat status {};
        if (::stat(file_.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink > 1)
            throw TJournalError(step, file_,
                                "the file has " + std::to_string(status.st_nlink) +
                                    " names (hard links), and SQLite cannot share one journal under two names: "
                                    "each would get a write-ahead log of its own and records would be lost; "
                                    "keep one name and reach it through symbolic links");
    }
    const int code = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    if (code != SQLITE_OK) {
        const std::string cause = Cause(db_, code, file_, options_.ReadOnly);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        if (readersLock_ >= 0)
            TJournalDescriptors::Instance().Close(readersLock_);
        throw TJournalError(step, file_, cause, KindOf(code));
    }
    TJournalDescriptors::Instance().Opened(file_);
    try {
        sqlite3_busy_handler(db_, &TJournalStore::BusyHandler, this);
        if (options_.ReadOnly) {
            // A reader that ends last would otherwise fold the log into the file.
            sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        } else if (sqlite3_db_readonly(db_, "main") == 1) {
            // SQLite falls back to reading when the file may not be written; a
            // journal that cannot take the next record must say so now, not
            // after a session.
            throw TJournalError(step, file_, Cause(nullptr, SQLITE_READONLY, file_, false));
        } else {
            sqlite3_wal_hook(db_, &TJournalStore::WalHook, this);
        }
        CheckLayout();
        if (!options_.ReadOnly)
            insert_ = Prepare(step, InsertSql().c_str());
    } catch (...) {
        sqlite3_finalize(insert_);
        insert_ = nullptr;
        sqlite3_close_v2(db_);
        db_ = nullptr;
        if (readersLock_ >= 0)
            TJournalDescriptors::Instance().Close(readersLock_);
        TJournalDescriptors::Instance().Closed(file_);
        throw;
    }
    if (!existed && !options_.ReadOnly)
        SyncFolder(file_.parent_path());
}

TJournalStore::~TJournalStore()
{
    sqlite3_finalize(insert_);
    sqlite3_close_v2(db_);
    if (readersLock_ >= 0)
        TJournalDescriptors::Instance().Close(readersLock_);
    TJournalDescriptors::Instance().Closed(file_);
}

int TJournalStore::WalHook(void* self, sqlite3* db, const char* name, int pages)
{
    // SQLite's own automatic checkpoint, but never while a reader has the file
    // open as it stands: it would rewrite pages under the reader.
    auto* store = static_cast<TJournalStore*>(self);
    if (pages >= kCheckpointPages && !ReadersHoldJournal(store->file_))
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

int TJournalStore::BusyHandler(void* self, int attempt)
{
    auto* store = static_cast<TJournalStore*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 0)
        store->busySince_ = now;
    if (now - store->busySince_ >= store->options_.BusyTimeout)
        return 0;
    if (store->options_.KeepWaiting && !store->options_.KeepWaiting())
        return 0;
    // Short at first, since most waits are one commit of another writer; never
    // longer than 10 ms, so that the turn is taken soon after it comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 << std::min(attempt, 4), 10)));
    return 1;
}

void TJournalStore::Fail(TStep step, int code) const
{
    throw TJournalError(step, file_, Cause(db_, code, file_, options_.ReadOnly), KindOf(code));
}

sqlite3_stmt* TJournalStore::Prepare(TStep step, const char* sql) const
{
    sqlite3_stmt* statement = nullptr;
    const int code = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    if (code != SQLITE_OK)
        Fail(step, code);
    return statement;
}

void TJournalStore::Execute(TStep step, const char* sql) const
{
    const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        Fail(step, code);
}

void TJournalStore::CheckLayout()
{
    const TStep step = options_.ReadOnly ? TStep::Read : TStep::Open;
    const auto number = [&](const char* sql) {
        TStatementPtr statement(Prepare(step, sql));
        const int stepped = sqlite3_step(statement.get());
        if (stepped != SQLITE_ROW)
            Fail(step, stepped);
        return sqlite3_column_int(statement.get(), 0);
    };
    const auto notAJournal = [&](const std::string& why) {
        throw TJournalError(step, file_, std::string(kNotAJournal) + " (" + why + ")");
    };
    struct TLayout {
        int version = 0;
        bool table = false; // the sessions table is there
        int objects = 0;    // tables, indexes and the like of any kind
    };
    const auto layout = [&] {
        return TLayout{number("PRAGMA user_version"),
                       number("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'sessions'") > 0,
                       number("SELECT count(*) FROM sqlite_master")};
    };
    // Another program's database is left as it was, also by a writer: a table
    // of ours would only make it look like a journal.
    const auto refuse = [&](const TLayout& found) {
        if (found.table && found.version > kSchemaVersion)
            throw TJournalError(step, file_,
                                "the journal was written by a newer program (layout " +
                                    std::to_string(found.version) + ", this program knows " +
                                    std::to_string(kSchemaVersion) + ")");
        if (found.table && found.version < 1)
            notAJournal("its table sessions is another program's");
        if (!found.table && (found.objects > 0 || found.version != 0))
            notAJournal("an SQLite database without the journal's table");
    };

    // Read in one transaction: a program making the journal at this moment
    // commits the table and its layout number together.
    Execute(step, "BEGIN");
    TLayout found;
    try {
        found = layout();
        Execute(step, "COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    refuse(found);
    if (options_.ReadOnly) {
        if (!found.table) {
            std::error_code ignored;
            notAJournal(std::filesystem::file_size(file_, ignored) == 0 ? "the file is empty"
                                                                        : "an SQLite database without tables");
        }
    } else {
        // Write-ahead logging lets readers and the forwarder go on while a
        // writer commits, and a commit is one append and one sync of the log.
        {
            TStatementPtr mode(Prepare(step, "PRAGMA journal_mode=WAL"));
            // Programs that open a new journal at once each hold a shared lock
            // and want the exclusive one: SQLite calls that a deadlock and
            // answers busy at once, without the busy handler. Waiting here,
            // with the handler's own rules, lets the first one through.
            int stepped;
            for (int attempt = 0; (stepped = sqlite3_step(mode.get())) == SQLITE_BUSY; ++attempt) {
                sqlite3_reset(mode.get());
                if (!BusyHandler(this, attempt))
                    break;
            }
            if (stepped != SQLITE_ROW)
                Fail(step, stepped);
            const std::string now = ColumnText(mode.get(), 0);
            if (now != "wal")
                throw TJournalError(step, file_, "write-ahead logging refused (journal mode " + now + ")");
        }
        Execute(step, options_.SyncEachChange ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
        if (found.version != kSchemaVersion) {
            // Several programs may open a new or older journal at once: the first
            // to take the write lock makes or migrates the table, the others find
            // it done.
            Execute(step, "BEGIN IMMEDIATE");
            try {
                found = layout();
                refuse(found);
                std::string sql = found.table ? MigrationSql(found.version) : TableSql();
                if (found.version != kSchemaVersion) {
                    sql += "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
                    Execute(step, sql.c_str());
                }
                Execute(step, "COMMIT");
            } catch (...) {
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
        }
    }
    TStatementPtr columns(Prepare(step, "SELECT name FROM pragma_table_info('sessions')"));
    int code;
    while ((code = sqlite3_step(columns.get())) == SQLITE_ROW)
        columns_.insert(ColumnText(columns.get(), 0));
    if (code != SQLITE_DONE)
        Fail(step, code);
    hasOwners_ = number("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'owners'") > 0;
    hasUnitNumbers_ =
        number("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'unit_numbers'") > 0;
}

std::string TJournalStore::SelectList() const
{
    // A column a journal of an earlier layout lacks reads as its rows would have
    // it after the migration.
    std::string list;
    for (const TJournalField& field : kJournalFields) {
        if (!list.empty())
            list += ", ";
        if (columns_.contains(field.Name))
            list += field.Name;
        else
            list += field.Kind == TFieldKind::Integer ? "0" : "''";
    }
    return list + (columns_.contains("owner") ? ", owner" : ", NULL");
}

void TJournalStore::CheckRecord(const TJournalRecord& record) const
{
    if (record.Id.empty())
        throw TJournalError(TStep::Write, file_, "the record has no id", TJournalError::TKind::Refused);
    for (const TJournalField& field : kJournalFields)
        if (field.Kind == TFieldKind::Time && !IsJournalTime(record.*field.TextMember))
            throw TJournalError(TStep::Write, file_,
                                "the record's " + std::string(field.Name) + " time \"" +
                                    ValidUtf8(record.*field.TextMember) +
                                    "\" is not in the form 2026-12-10T14:03:22.123Z",
                                TJournalError::TKind::Refused);
    if (options_.ReadOnly)
        throw TJournalError(TStep::Write, file_, "the journal was opened for reading");
}

void TJournalStore::Append(const TJournalRecord& record, std::string_view owner)
{
    CheckRecord(record);
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    const int parameter = BindRecord(insert_, record);
    if (!owner.empty())
        sqlite3_bind_text(insert_, parameter, owner.data(), static_cast<int>(owner.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, parameter + 1, kAbandonedMessage.data(), static_cast<int>(kAbandonedMessage.size()),
                      SQLITE_STATIC);
    // One statement outside any transaction: SQLite commits it (and syncs the
    // log) before sqlite3_step returns, or rolls it back whole.
    const int code = sqlite3_step(insert_);
    if (code != SQLITE_DONE) {
        const std::string cause = Cause(db_, code, file_, false);
        sqlite3_reset(insert_);
        throw TJournalError(TStep::Write, file_, cause, KindOf(code));
    }
    sqlite3_reset(insert_);
}

bool TJournalStore::Complete(const TJournalRecord& record, std::string_view owner)
{
    CheckRecord(record);
    TStatementPtr statement(Prepare(TStep::Write, CompleteSql().c_str()));
    int parameter = BindRecord(statement.get(), record);
    sqlite3_bind_text(statement.get(), parameter++, record.Id.data(), static_cast<int>(record.Id.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(statement.get(), parameter, owner.data(), static_cast<int>(owner.size()), SQLITE_TRANSIENT);
    const int code = sqlite3_step(statement.get());
    if (code != SQLITE_DONE)
        throw TJournalError(TStep::Write, file_, Cause(db_, code, file_, false), KindOf(code));
    return sqlite3_changes(db_) > 0;
}

bool TJournalStore::Update(const TJournalRecord& record, std::string_view owner)
{
    CheckRecord(record);
    TStatementPtr statement(Prepare(TStep::Write, UpdateSql().c_str()));
    int parameter = BindRecord(statement.get(), record);
    sqlite3_bind_text(statement.get(), parameter++, record.Id.data(), static_cast<int>(record.Id.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(statement.get(), parameter, owner.data(), static_cast<int>(owner.size()), SQLITE_TRANSIENT);
    const int code = sqlite3_step(statement.get());
    if (code != SQLITE_DONE)
        throw TJournalError(TStep::Write, file_, Cause(db_, code, file_, false), KindOf(code));
    return sqlite3_changes(db_) > 0;
}

std::int64_t TJournalStore::NextUnitNumber(const TUnitSeries& series, TStep step)
{
    TStatementPtr statement(Prepare(step, "SELECT next FROM unit_series WHERE format = ?1"));
    BindText(statement.get(), 1, series.Format);
    const int code = sqlite3_step(statement.get());
    if (code == SQLITE_ROW)
        return std::max<std::int64_t>(series.First, sqlite3_column_int64(statement.get(), 0));
    if (code != SQLITE_DONE)
        Fail(step, code);
    return series.First;
}

std::string TJournalStore::ReserveUnit(std::string_view recordId, std::string_view owner, const TUnitSeries& series,
                                       TUnitSource source, bool given)
{
    const std::string journalId = source == TUnitSource::ServerBlocks ? JournalId() : std::string();
    // The write lock from the start: two programs may not both read the same
    // next number.
    Execute(TStep::Write, "BEGIN IMMEDIATE");
    try {
        std::int64_t number = 0;
        if (source == TUnitSource::Journal) {
            number = NextUnitNumber(series, TStep::Write);
            if (number > series.Last)
                throw TUnitSeriesUsedUp("Serial Number Series " + series.Format + " Is Used Up (" +
                                        UnitText(series, series.Last) + " Was The Last)");
            TStatementPtr next(Prepare(TStep::Write, "INSERT INTO unit_series (format, next) VALUES (?1, ?2) "
                                                     "ON CONFLICT (format) DO UPDATE SET next = excluded.next"));
            BindText(next.get(), 1, series.Format);
            sqlite3_bind_int64(next.get(), 2, number + 1);
            Step(next.get(), TStep::Write);
        } else {
            // The oldest block first: a block is used up before the next is begun.
            // A block reaching past a Last lowered since it was taken gives no
            // number past it.
            TStatementPtr block(Prepare(TStep::Write, "SELECT first, next FROM unit_blocks WHERE format = ?1 "
                                                      "AND journal_id = ?2 AND next <= min(last, ?3) "
                                                      "ORDER BY first LIMIT 1"));
            BindText(block.get(), 1, series.Format);
            BindText(block.get(), 2, journalId);
            sqlite3_bind_int64(block.get(), 3, series.Last);
            const int code = sqlite3_step(block.get());
            if (code == SQLITE_DONE)
                throw TUnitBlockNeeded("No number of serial number series " + series.Format +
                                       " is left in the blocks this bench holds");
            if (code != SQLITE_ROW)
                Fail(TStep::Write, code);
            const std::int64_t first = sqlite3_column_int64(block.get(), 0);
            number = sqlite3_column_int64(block.get(), 1);
            block.reset();
            TStatementPtr next(
                Prepare(TStep::Write, "UPDATE unit_blocks SET next = ?3 WHERE format = ?1 AND first = ?2"));
            BindText(next.get(), 1, series.Format);
            sqlite3_bind_int64(next.get(), 2, first);
            sqlite3_bind_int64(next.get(), 3, number + 1);
            Step(next.get(), TStep::Write);
        }
        const std::string unit = UnitText(series, number);
        TStatementPtr reserved(Prepare(TStep::Write, "INSERT INTO unit_numbers (format, first, last, unit, state, "
                                                     "record_id, at) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6)"));
        BindText(reserved.get(), 1, series.Format);
        sqlite3_bind_int64(reserved.get(), 2, number);
        BindText(reserved.get(), 3, unit);
        BindText(reserved.get(), 4, given ? "given" : "reserved");
        BindText(reserved.get(), 5, recordId);
        BindText(reserved.get(), 6, JournalTimeNow());
        Step(reserved.get(), TStep::Write);
        // The record names its number from now on: a program killed before the
        // line goes out leaves a record that says which number went void.
        TStatementPtr record(Prepare(TStep::Write, "UPDATE sessions SET unit = ?1, unit_line = ?2 "
                                                   "WHERE id = ?3 AND owner = ?4"));
        BindText(record.get(), 1, unit);
        BindText(record.get(), 2, given ? kUnitLineNone : kUnitLineReserved);
        BindText(record.get(), 3, recordId);
        BindText(record.get(), 4, owner);
        Step(record.get(), TStep::Write);
        if (sqlite3_changes(db_) == 0)
            throw TJournalError(TStep::Write, file_,
                                "no record under way of this program has the id " + std::string(recordId),
                                TJournalError::TKind::Refused);
        Execute(TStep::Write, "COMMIT");
        return unit;
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::int64_t TJournalStore::UnitsLeft(const TUnitSeries& series, TUnitSource source)
{
    if (source == TUnitSource::Journal) {
        const std::int64_t next = NextUnitNumber(series, TStep::Read);
        return next > series.Last ? 0 : series.Last - next + 1;
    }
    if (!hasUnitNumbers_)
        return 0;
    TStatementPtr left(Prepare(TStep::Read, "SELECT coalesce(sum(min(last, ?2) - next + 1), 0) FROM unit_blocks "
                                            "WHERE format = ?1 AND next <= min(last, ?2) AND journal_id = "
                                            "(SELECT id FROM journal_identity LIMIT 1)"));
    BindText(left.get(), 1, series.Format);
    sqlite3_bind_int64(left.get(), 2, series.Last);
    StepToRow(left.get(), TStep::Read);
    return sqlite3_column_int64(left.get(), 0);
}

std::string TJournalStore::JournalId()
{
    const std::string host = ValidUtf8(LocalHostName());
    const std::string path = ValidUtf8(file_.string());
    TStatementPtr known(Prepare(TStep::Read, "SELECT id, host, path FROM journal_identity LIMIT 1"));
    const int code = sqlite3_step(known.get());
    if (code != SQLITE_ROW && code != SQLITE_DONE)
        Fail(TStep::Read, code);
    if (code == SQLITE_ROW && ColumnText(known.get(), 1) == host && ColumnText(known.get(), 2) == path)
        return ColumnText(known.get(), 0);
    const std::string before = code == SQLITE_ROW ? ColumnText(known.get(), 1) + ":" + ColumnText(known.get(), 2)
                                                  : std::string();
    known.reset();
    // A journal found on another host or under another path is a copy (or
    // was moved): the blocks it names were given to the original, which may
    // go on giving their numbers. The rest of them is void here, and this
    // journal is known to the server by an id of its own.
    const std::string id = NewJournalId();
    Execute(TStep::Write, "BEGIN IMMEDIATE");
    try {
        if (!before.empty()) {
            TStatementPtr rest(Prepare(TStep::Write,
                                       "INSERT OR IGNORE INTO unit_numbers (format, first, last, unit, state, reason, "
                                       "at) SELECT format, next, last, '', 'void', ?1, ?2 FROM unit_blocks "
                                       "WHERE next <= last"));
            BindText(rest.get(), 1, "the journal was copied or moved from " + before +
                                        ": the rest of its block stays with the original");
            BindText(rest.get(), 2, JournalTimeNow());
            Step(rest.get(), TStep::Write);
            Execute(TStep::Write, "UPDATE unit_blocks SET next = last + 1 WHERE next <= last");
        }
        Execute(TStep::Write, "DELETE FROM journal_identity");
        TStatementPtr add(Prepare(TStep::Write, "INSERT INTO journal_identity (id, host, path) VALUES (?1, ?2, ?3)"));
        BindText(add.get(), 1, id);
        BindText(add.get(), 2, host);
        BindText(add.get(), 3, path);
        Step(add.get(), TStep::Write);
        Execute(TStep::Write, "COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return id;
}

void TJournalStore::AddUnitBlock(const TUnitSeries& series, std::int64_t first, std::int64_t last,
                                 std::string_view journalId)
{
    TStatementPtr add(Prepare(TStep::Write, "INSERT INTO unit_blocks (format, first, last, next, journal_id, taken) "
                                            "VALUES (?1, ?2, ?3, ?2, ?4, ?5)"));
    BindText(add.get(), 1, series.Format);
    sqlite3_bind_int64(add.get(), 2, first);
    sqlite3_bind_int64(add.get(), 3, last);
    BindText(add.get(), 4, journalId);
    BindText(add.get(), 5, JournalTimeNow());
    Step(add.get(), TStep::Write);
}

std::int64_t TJournalStore::HighestUnitNumber(const TUnitSeries& series)
{
    // What the journal gave before the server kept the series, and what it
    // holds from the server: the server's series goes on after all of it.
    TStatementPtr highest(Prepare(TStep::Read,
                                  "SELECT max(coalesce((SELECT next - 1 FROM unit_series WHERE format = ?1), 0), "
                                  "coalesce((SELECT max(last) FROM unit_blocks WHERE format = ?1), 0), "
                                  "coalesce((SELECT max(last) FROM unit_numbers WHERE format = ?1), 0))"));
    BindText(highest.get(), 1, series.Format);
    StepToRow(highest.get(), TStep::Read);
    return sqlite3_column_int64(highest.get(), 0);
}

TUnitSeriesReport TJournalStore::SeriesReport(const TUnitSeries& series, TUnitSource source)
{
    TUnitSeriesReport report;
    report.Left = UnitsLeft(series, source);
    if (hasUnitNumbers_) {
        TStatementPtr counts(Prepare(TStep::Read, "SELECT state, reason, sum(last - first + 1) FROM unit_numbers "
                                                  "WHERE format = ?1 GROUP BY state, reason ORDER BY min(first)"));
        BindText(counts.get(), 1, series.Format);
        int code;
        while ((code = sqlite3_step(counts.get())) == SQLITE_ROW) {
            const std::string state = ColumnText(counts.get(), 0);
            const std::int64_t count = sqlite3_column_int64(counts.get(), 2);
            if (state == "given")
                report.Given += count;
            else if (state == "reserved")
                report.Reserved += count;
            else
                report.Void.emplace_back(ColumnText(counts.get(), 1), count);
        }
        if (code != SQLITE_DONE)
            Fail(TStep::Read, code);
    }
    if (report.Left > 0) {
        if (source == TUnitSource::Journal) {
            report.Next = UnitText(series, NextUnitNumber(series, TStep::Read));
        } else {
            TStatementPtr next(Prepare(TStep::Read, "SELECT next FROM unit_blocks WHERE format = ?1 AND "
                                                    "next <= min(last, ?2) AND journal_id = "
                                                    "(SELECT id FROM journal_identity LIMIT 1) "
                                                    "ORDER BY first LIMIT 1"));
            BindText(next.get(), 1, series.Format);
            sqlite3_bind_int64(next.get(), 2, series.Last);
            if (sqlite3_step(next.get()) == SQLITE_ROW)
                report.Next = UnitText(series, sqlite3_column_int64(next.get(), 0));
        }
    }
    return report;
}

void TJournalStore::BindText(sqlite3_stmt* statement, int parameter, std::string_view text) const
{
    sqlite3_bind_text(statement, parameter, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void TJournalStore::Step(sqlite3_stmt* statement, TStep step) const
{
    if (const int code = sqlite3_step(statement); code != SQLITE_DONE)
        throw TJournalError(step, file_, Cause(db_, code, file_, options_.ReadOnly), KindOf(code));
}

void TJournalStore::StepToRow(sqlite3_stmt* statement, TStep step) const
{
    if (const int code = sqlite3_step(statement); code != SQLITE_ROW)
        throw TJournalError(step, file_, Cause(db_, code, file_, options_.ReadOnly), KindOf(code));
}

namespace {

const TJournalField& FieldNamed(std::string_view name)
{
    for (const TJournalField& field : kJournalFields)
        if (field.Name == name)
            return field;
    throw std::logic_error("no journal field " + std::string(name));
}

// "COM3", "com12": the number; 0 for anything else.
std::int64_t ComNumberOf(std::string_view port)
{
    if (port.size() < 4 || port.size() > 12 || (port[0] | 0x20) != 'c' || (port[1] | 0x20) != 'o' ||
        (port[2] | 0x20) != 'm')
        return 0;
    std::int64_t number = 0;
    for (const char c : port.substr(3)) {
        if (c < '0' || c > '9')
            return 0;
        number = number * 10 + (c - '0');
    }
    return number;
}

bool OutcomeMatches(std::string_view outcome, std::string_view wanted)
{
    return outcome == wanted || (wanted == kOutcomeProgrammed && outcome == kOutcomeProgrammedWithParameters);
}

} // namespace

bool TJournalFilter::Keeps(const TJournalRecord& record) const
{
    if (!Since.empty() && record.Started < Since)
        return false;
    if (!Port.empty()) {
        const std::int64_t number = ComNumberOf(Port);
        if (number > 0 ? record.ComNumber != number : record.DevicePath != Port)
            return false;
    }
    return (Unit.empty() || record.Unit == Unit) && (Identification.empty() || record.Identification == Identification) &&
           (Outcome.empty() || OutcomeMatches(record.Outcome, Outcome));
}

std::string TJournalStore::ColumnOrDefault(const TJournalField& field) const
{
    if (columns_.contains(field.Name))
        return std::string(field.Name);
    return field.Kind == TFieldKind::Integer ? "0" : "''";
}

std::vector<TJournalRecord> TJournalStore::Records(const TJournalFilter& filter)
{
    if (!filter.Since.empty() && !IsJournalTime(filter.Since))
        throw TJournalError(TStep::Read, file_,
                            "\"" + ValidUtf8(filter.Since) + "\" is not a time in the form 2026-12-10T14:03:22.123Z");
    // Every value is bound, never written into the text: a unit's label is
    // whatever a scanner typed.
    std::string where;
    struct TValue {
        TValue(std::string text) : Text(std::move(text)) {}
        TValue(std::int64_t number) : Number(number), IsNumber(true) {}
        std::string Text;
        std::int64_t Number = 0;
        bool IsNumber = false;
    };
    std::vector<TValue> values;
    const auto condition = [&](const std::string& test) {
        where += where.empty() ? " WHERE " : " AND ";
        where += test;
    };
    const auto equals = [&](std::string_view name, TValue value) {
        values.push_back(std::move(value));
        condition(ColumnOrDefault(FieldNamed(name)) + " = ?" + std::to_string(values.size()));
    };
    if (!filter.Since.empty()) {
        values.emplace_back(ValidUtf8(filter.Since));
        condition("started >= ?" + std::to_string(values.size()));
    }
    if (!filter.Port.empty()) {
        if (const std::int64_t number = ComNumberOf(filter.Port); number > 0)
            equals("com_number", number);
        else
            equals("device_path", ValidUtf8(filter.Port));
    }
    if (!filter.Unit.empty())
        equals("unit", ValidUtf8(filter.Unit));
    if (!filter.Identification.empty())
        equals("identification", ValidUtf8(filter.Identification));
    if (!filter.Outcome.empty()) {
        // A record under way may read as interrupted (below), so it is fetched
        // whatever it says and judged once it has been read.
        values.emplace_back(ValidUtf8(filter.Outcome));
        const std::string wanted = "?" + std::to_string(values.size());
        values.emplace_back(std::string(kOutcomeProgrammedWithParameters));
        const std::string withParameters = "?" + std::to_string(values.size());
        values.emplace_back(std::string(kOutcomeProgrammed));
        const std::string programmed = "?" + std::to_string(values.size());
        condition("(outcome = " + wanted + " OR (" + wanted + " = " + programmed + " AND outcome = " +
                  withParameters + ")" + (columns_.contains("owner") ? " OR owner IS NOT NULL)" : ")"));
    }
    const std::string sql = "SELECT " + SelectList() + " FROM sessions" + where + " ORDER BY seq";
    TStatementPtr statement(Prepare(TStep::Read, sql.c_str()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int parameter = static_cast<int>(i + 1);
        const TValue& value = values[i];
        if (value.IsNumber)
            sqlite3_bind_int64(statement.get(), parameter, value.Number);
        else
            sqlite3_bind_text(statement.get(), parameter, value.Text.data(), static_cast<int>(value.Text.size()),
                              SQLITE_TRANSIENT);
    }
    const std::string host = ValidUtf8(LocalHostName());
    std::map<std::string, bool> gone; // asked once per owner
    std::vector<TJournalRecord> records;
    int code;
    while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) {
        records.push_back(ReadRecord(statement.get(), 0));
        if (sqlite3_column_type(statement.get(), int(kJournalFieldCount)) != SQLITE_NULL) {
            // A record under way is told as it will be closed once its program
            // has ended: reading needs no write. Another host's programs cannot
            // be asked (see journalowner.h), so theirs stay under way.
            TJournalRecord& record = records.back();
            const std::string owner = ColumnText(statement.get(), int(kJournalFieldCount));
            const auto known = gone.try_emplace(owner, false);
            if (known.second)
                known.first->second = OwnerGone(owner);
            if (record.Host == host && known.first->second) {
                record.Outcome = std::string(kOutcomeInterrupted);
                record.FailureKind.clear();
                record.Message = std::string(kAbandonedMessage);
            }
        }
        if (!filter.Outcome.empty() && !OutcomeMatches(records.back().Outcome, ValidUtf8(filter.Outcome)))
            records.pop_back();
    }
    if (code != SQLITE_DONE)
        Fail(TStep::Read, code);
    return records;
}

void TJournalStore::RegisterOwner(std::string_view token)
{
    TStatementPtr statement(Prepare(
        TStep::Write, "INSERT OR REPLACE INTO owners (token, host, pid, boot_id, since) VALUES (?1, ?2, ?3, ?4, ?5)"));
    const std::string host = ValidUtf8(LocalHostName());
    const std::string boot = CurrentBootId();
    const std::string now = JournalTimeNow();
    sqlite3_bind_text(statement.get(), 1, token.data(), static_cast<int>(token.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement.get(), 2, host.data(), static_cast<int>(host.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement.get(), 3, static_cast<sqlite3_int64>(::getpid()));
    sqlite3_bind_text(statement.get(), 4, boot.data(), static_cast<int>(boot.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement.get(), 5, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
    const int code = sqlite3_step(statement.get());
    if (code != SQLITE_DONE)
        throw TJournalError(TStep::Write, file_, Cause(db_, code, file_, false), KindOf(code));
}

void TJournalStore::ForgetOwner(std::string_view token)
{
    TStatementPtr statement(Prepare(TStep::Write, "DELETE FROM owners WHERE token = ?1"));
    sqlite3_bind_text(statement.get(), 1, token.data(), static_cast<int>(token.size()), SQLITE_TRANSIENT);
    const int code = sqlite3_step(statement.get());
    if (code != SQLITE_DONE)
        throw TJournalError(TStep::Write, file_, Cause(db_, code, file_, false), KindOf(code));
}

std::optional<TJournalStore::TOwnerNote> TJournalStore::OwnerNote(std::string_view token) const
{
    if (!hasOwners_)
        return std::nullopt; // an earlier program's journal noted none
    TStatementPtr statement(Prepare(TStep::Read, "SELECT host, pid, boot_id FROM owners WHERE token = ?1"));
    sqlite3_bind_text(statement.get(), 1, token.data(), static_cast<int>(token.size()), SQLITE_TRANSIENT);
    const int code = sqlite3_step(statement.get());
    if (code == SQLITE_DONE)
        return std::nullopt;
    if (code != SQLITE_ROW)
        Fail(TStep::Read, code);
    return TOwnerNote{ColumnText(statement.get(), 0), sqlite3_column_int64(statement.get(), 1),
                      ColumnText(statement.get(), 2)};
}

bool TJournalStore::OwnerGone(std::string_view token) const
{
    // Only a proof counts: a lock now free, or a process that no longer
    // exists. A missing file, or a path that differs, proves nothing.
    switch (JournalOwnerFileState(file_, token)) {
    case TOwnerFile::Held:
        return false;
    case TOwnerFile::Free:
        return true;
    case TOwnerFile::Missing:
        break;
    }
    const auto note = OwnerNote(token);
    return note && JournalProcessGone(note->Host, note->Pid, note->BootId);
}

std::vector<TAbandonedProgram> TJournalStore::CloseAbandoned(std::string_view self)
{
    if (options_.ReadOnly)
        return {};
    TStatementPtr owners(Prepare(TStep::Read, "SELECT owner, max(front_end) FROM sessions WHERE owner IS NOT NULL "
                                              "AND owner <> ?1 AND host = ?2 GROUP BY owner ORDER BY min(seq)"));
    const std::string host = ValidUtf8(LocalHostName());
    sqlite3_bind_text(owners.get(), 1, self.data(), static_cast<int>(self.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(owners.get(), 2, host.data(), static_cast<int>(host.size()), SQLITE_TRANSIENT);
    std::vector<std::pair<std::string, std::string>> ended; // token, front end
    int code;
    while ((code = sqlite3_step(owners.get())) == SQLITE_ROW) {
        std::string owner = ColumnText(owners.get(), 0);
        if (OwnerGone(owner))
            ended.emplace_back(std::move(owner), ColumnText(owners.get(), 1));
    }
    if (code != SQLITE_DONE)
        Fail(TStep::Read, code);
    owners.reset();

    std::vector<TAbandonedProgram> closed;
    for (const auto& [owner, frontEnd] : ended) {
        TAbandonedProgram program;
        program.Host = host;
        program.FrontEnd = frontEnd;
        if (const auto note = OwnerNote(owner)) {
            program.Host = note->Host;
            program.ProcessId = note->Pid;
        }
        // The ended time stays the last its program wrote: when it ended after
        // that is not known. The record is now finished, and forwarded.
        TStatementPtr close(Prepare(TStep::Write, "UPDATE sessions SET outcome = ?1, failure_kind = '', message = ?2, "
                                                  "owner = NULL WHERE owner = ?3"));
        sqlite3_bind_text(close.get(), 1, kOutcomeInterrupted.data(), static_cast<int>(kOutcomeInterrupted.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(close.get(), 2, kAbandonedMessage.data(), static_cast<int>(kAbandonedMessage.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(close.get(), 3, owner.data(), static_cast<int>(owner.size()), SQLITE_TRANSIENT);
        code = sqlite3_step(close.get());
        if (code != SQLITE_DONE)
            throw TJournalError(TStep::Write, file_, Cause(db_, code, file_, false), KindOf(code));
        program.Records = static_cast<std::size_t>(sqlite3_changes(db_));
        if (hasOwners_)
            ForgetOwner(owner);
        RemoveJournalOwnerFile(file_, owner);
        if (program.Records > 0)
            closed.push_back(std::move(program));
    }
    if (hasOwners_)
        ForgetEndedOwners(self);
    return closed;
}

void TJournalStore::ForgetEndedOwners(std::string_view self)
{
    // The notes of programs that ended without a record under way.
    TStatementPtr idle(Prepare(TStep::Read, "SELECT token FROM owners WHERE token <> ?1 AND token NOT IN "
                                            "(SELECT owner FROM sessions WHERE owner IS NOT NULL)"));
    sqlite3_bind_text(idle.get(), 1, self.data(), static_cast<int>(self.size()), SQLITE_TRANSIENT);
    std::vector<std::string> ended;
    int code;
    while ((code = sqlite3_step(idle.get())) == SQLITE_ROW) {
        std::string token = ColumnText(idle.get(), 0);
        if (OwnerGone(token))
            ended.push_back(std::move(token));
    }
    if (code != SQLITE_DONE)
        Fail(TStep::Read, code);
    idle.reset();
    for (const std::string& token : ended)
        ForgetOwner(token);
}

std::vector<TPendingRecord> TJournalStore::Unforwarded(std::size_t limit)
{
    // Only finished records: the server takes a record once, so one under way
    // would stay there unfinished.
    const std::string sql = "SELECT seq, revision, " + ColumnList() +
                            " FROM sessions WHERE forwarded IS NULL AND owner IS NULL ORDER BY seq LIMIT ?1";
    TStatementPtr statement(Prepare(TStep::Read, sql.c_str()));
    sqlite3_bind_int64(statement.get(), 1, static_cast<sqlite3_int64>(limit));
    std::vector<TPendingRecord> pending;
    int code;
    while ((code = sqlite3_step(statement.get())) == SQLITE_ROW)
        pending.push_back({sqlite3_column_int64(statement.get(), 0), sqlite3_column_int64(statement.get(), 1),
                           ReadRecord(statement.get(), 2)});
    if (code != SQLITE_DONE)
        Fail(TStep::Read, code);
    return pending;
}

std::int64_t TJournalStore::CountUnforwarded()
{
    TStatementPtr statement(
        Prepare(TStep::Read, "SELECT count(*) FROM sessions WHERE forwarded IS NULL AND owner IS NULL"));
    const int code = sqlite3_step(statement.get());
    if (code != SQLITE_ROW)
        Fail(TStep::Read, code);
    return sqlite3_column_int64(statement.get(), 0);
}

void TJournalStore::MarkForwarded(const std::vector<TPendingRecord>& sent)
{
    if (sent.empty())
        return;
    // By number, not by range: a record between two of a batch may have been
    // finished after the batch was read, and has not been sent. And by
    // revision: a record replaced by its completion while the batch was on its
    // way has not been sent in that form.
    std::string list;
    for (const TPendingRecord& pending : sent)
        list += (list.empty() ? "(" : ", (") + std::to_string(pending.Sequence) + ", " +
                std::to_string(pending.Revision) + ")";
    const std::string sql =
        "UPDATE sessions SET forwarded = ?1 WHERE forwarded IS NULL AND (seq, revision) IN (VALUES " + list + ")";
    TStatementPtr statement(Prepare(TStep::Write, sql.c_str()));
    const std::string now = JournalTimeNow();
    sqlite3_bind_text(statement.get(), 1, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
    const int code = sqlite3_step(statement.get());
    if (code != SQLITE_DONE)
        Fail(TStep::Write, code);
}
