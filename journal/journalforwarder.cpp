#include "journalforwarder.h"

#include "journal.h"
#include "journalfields.h"
#include "journalstore.h"
#include "serverconnection.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// How long Stop waits for the thread to end before leaving it to end alone.
constexpr auto kStopGrace = 900ms;

// PostgreSQL takes at most 65535 parameters in one statement, 32 per record.
constexpr std::size_t kMaxBatchSize = 2000;

std::string ServerColumnType(const TJournalField& field)
{
    switch (field.Kind) {
    case TFieldKind::Text:
        return field.Layout > 1 ? "text NOT NULL DEFAULT ''" : "text NOT NULL";
    case TFieldKind::Time:
        return "timestamptz NOT NULL";
    case TFieldKind::Integer:
        break;
    }
    return field.Layout > 1 ? "bigint NOT NULL DEFAULT 0" : "bigint NOT NULL";
}

// Which units hold a given firmware, whatever file it came in, and a unit's
// whole history are a factory's everyday questions.
std::string LookupIndexSql()
{
    const std::string table(kJournalServerTable);
    return "CREATE INDEX IF NOT EXISTS " + table + "_flash_sha256 ON " + table + " (flash_sha256);\n"
           "CREATE INDEX IF NOT EXISTS " + table + "_unit ON " + table + " (unit);\n";
}

std::string ServerTableSql()
{
    const std::string table(kJournalServerTable);
    std::string sql = "SELECT pg_advisory_xact_lock(" + std::string(kServerTablesLockKey) + ");\n" +
                      "CREATE TABLE IF NOT EXISTS " + table + " (\n" +
                      "  arrival bigint GENERATED ALWAYS AS IDENTITY,\n";
    for (const TJournalField& field : kJournalFields) {
        sql += "  " + std::string(field.Name) + " " + ServerColumnType(field);
        if (field.Name == "id")
            sql += " PRIMARY KEY";
        sql += ",\n";
    }
    sql += "  received timestamptz NOT NULL DEFAULT now()\n);\n";
    sql += "CREATE INDEX IF NOT EXISTS " + table + "_started ON " + table + " (started);\n";
    sql += "CREATE INDEX IF NOT EXISTS " + table + "_identification ON " + table + " (identification);\n";
    sql += "CREATE INDEX IF NOT EXISTS " + table + "_arrival ON " + table + " (arrival);\n";
    sql += LookupIndexSql();
    return sql;
}

// The fields later layouts brought, as an SQL list of names, and how many.
std::pair<std::string, std::size_t> LaterFields()
{
    std::string names;
    std::size_t count = 0;
    for (const TJournalField& field : kJournalFields) {
        if (field.Layout > 1) {
            names += (names.empty() ? "'" : ", '") + std::string(field.Name) + "'";
            ++count;
        }
    }
    return {names, count};
}

// "none" without the table, "old" when it lacks a later layout's column,
// "current" otherwise. pg_attribute can be read by any account.
std::string ServerTableStateSql()
{
    const auto [names, count] = LaterFields();
    if (count == 0)
        return "SELECT CASE WHEN to_regclass($1) IS NULL THEN 'none' ELSE 'current' END";
    return "SELECT CASE WHEN to_regclass($1) IS NULL THEN 'none' "
           "WHEN (SELECT count(*) FROM pg_attribute WHERE attrelid = to_regclass($1) AND NOT attisdropped "
           "AND attname IN (" + names + ")) = " + std::to_string(count) + " THEN 'current' ELSE 'old' END";
}

// A table made by an earlier program gains the later columns; its rows keep
// what they hold and read 0 or "" in the new ones.
std::string ServerMigrationSql()
{
    const std::string table(kJournalServerTable);
    std::string sql = "SELECT pg_advisory_xact_lock(" + std::string(kServerTablesLockKey) + ");\n";
    for (const TJournalField& field : kJournalFields) {
        if (field.Layout > 1)
            sql += "ALTER TABLE " + table + " ADD COLUMN IF NOT EXISTS " + std::string(field.Name) + " " +
                   ServerColumnType(field) + ";\n";
    }
    sql += LookupIndexSql();
    return sql;
}

std::string InsertSql(std::size_t rows)
{
    std::string sql = "INSERT INTO " + std::string(kJournalServerTable) + " (";
    for (std::size_t i = 0; i < kJournalFieldCount; ++i) {
        sql += i == 0 ? "" : ", ";
        sql += kJournalFields[i].Name;
    }
    sql += ") VALUES ";
    std::size_t parameter = 1;
    for (std::size_t row = 0; row < rows; ++row) {
        sql += row == 0 ? "(" : ", (";
        for (std::size_t i = 0; i < kJournalFieldCount; ++i) {
            sql += i == 0 ? "$" : ", $";
            sql += std::to_string(parameter++);
        }
        sql += ")";
    }
    // The rows go in the order of appending; an id already there (sent before a
    // crash, or by another forwarder) is left alone, unless this is a later
    // form of the record: a completion that replaced, in the local file, the
    // row another program had closed as interrupted when it took the record's
    // program for ended. The later form is told by its ended time: a closed row
    // keeps the last ended time its program wrote, and the completion is
    // written after it (at the same millisecond, the finished outcome wins over
    // the interrupted one). The same form sent twice changes nothing.
    const std::string table(kJournalServerTable);
    sql += " ON CONFLICT (id) DO UPDATE SET ";
    for (std::size_t i = 1; i < kJournalFieldCount; ++i) {
        const std::string name(kJournalFields[i].Name);
        sql += (i == 1 ? "" : ", ") + name + " = EXCLUDED." + name;
    }
    return sql + ", received = now() WHERE " + table + ".ended < EXCLUDED.ended OR (" + table +
           ".ended = EXCLUDED.ended AND " + table + ".outcome = '" + std::string(kOutcomeInterrupted) +
           "' AND EXCLUDED.outcome <> '" + std::string(kOutcomeInterrupted) + "')";
}

} // namespace

struct TJournalForwarderShared {
    std::filesystem::path File;
    std::string Uri;
    TJournalForwarderOptions Options;

    // Wakes the thread from any wait: written by RecordAppended and Stop.
    int WakeFd = -1;
    std::atomic<bool> StopRequested{false};
    std::atomic<bool> Appended{false};

    mutable std::mutex Mutex; // guards Status and Finished
    TJournalForwarderStatus Status;
    // Called by the thread with Mutex held, so that Stop can take it away:
    // a thread left to end alone then reports to nobody.
    std::function<void(const TJournalForwarderStatus&)> Report;
    bool Finished = false;
    std::condition_variable FinishedChanged;

    ~TJournalForwarderShared()
    {
        if (WakeFd >= 0)
            ::close(WakeFd);
    }

    void Wake() const
    {
        const std::uint64_t one = 1;
        // Only fails when the counter is about to overflow, and then a wake-up is
        // pending anyway.
        [[maybe_unused]] const auto written = ::write(WakeFd, &one, sizeof one);
    }
};

namespace {

// The thread's side: the local file, the server connection, and every wait.
class TForwarding {
public:
    explicit TForwarding(std::shared_ptr<TJournalForwarderShared> shared)
        : shared_(std::move(shared)),
          connection_(shared_->Uri, "qr740 journal",
                      [this](int fd, short events, TClock::time_point deadline) {
                          return WaitUntil(fd, events, deadline, false);
                      })
    {
    }
    ~TForwarding() { Disconnect(); }

    void Run();

private:
    bool Stopping() const { return shared_->StopRequested.load(); }
    TServerWait WaitUntil(int fd, short events, TClock::time_point deadline, bool wakeOnAppend);
    void Pause(std::chrono::milliseconds duration, bool wakeOnAppend);

    bool OpenStore();
    bool Connect();
    void Disconnect();
    // Runs `sql` (several statements when there are no parameters) and gives the
    // first row's first value, if any; nullopt on failure, with the error set.
    std::optional<std::string> Request(const std::string& sql, const std::vector<std::string>& parameters = {});
    bool EnsureTable();
    bool Send(const std::vector<TPendingRecord>& batch);

    void SetError(const std::string& text);
    void SetWaiting(std::uint64_t waiting);
    void Forwarded(std::uint64_t count);

    std::shared_ptr<TJournalForwarderShared> shared_;
    std::unique_ptr<TJournalStore> store_;
    TServerConnection connection_;
    bool tableReady_ = false;
};

void TForwarding::Run()
{
    const TJournalForwarderOptions& options = shared_->Options;
    const std::size_t batchSize = std::clamp<std::size_t>(options.BatchSize, 1, kMaxBatchSize);
    while (!Stopping()) {
        // Cleared before looking, so that a record appended from now on calls for
        // another look.
        shared_->Appended.store(false);
        if (!store_ && !OpenStore()) {
            Pause(options.RetryInterval, false);
            continue;
        }
        std::vector<TPendingRecord> batch;
        std::int64_t waiting = 0;
        try {
            waiting = store_->CountUnforwarded();
            batch = store_->Unforwarded(batchSize);
        } catch (const TJournalError& error) {
            SetError(error.what());
            store_.reset();
            Pause(options.RetryInterval, false);
            continue;
        }
        SetWaiting(static_cast<std::uint64_t>(waiting));
        if (batch.empty()) {
            // Nothing to send: an idle connection would only hold one of the
            // server's connection slots for every bench.
            Disconnect();
            Pause(options.PollInterval, true);
            continue;
        }
        if (!Connect() || !EnsureTable() || !Send(batch)) {
            Disconnect();
            if (!Stopping())
                Pause(options.RetryInterval, false);
            continue;
        }
        try {
            store_->MarkForwarded(batch);
        } catch (const TJournalError& error) {
            // The server has them; they will be sent again and ignored there.
            SetError(error.what());
            store_.reset();
            Pause(options.RetryInterval, false);
            continue;
        }
        Forwarded(batch.size());
    }
    Disconnect();
}

TServerWait TForwarding::WaitUntil(int fd, short events, TClock::time_point deadline, bool wakeOnAppend)
{
    for (;;) {
        if (Stopping())
            return TServerWait::Stopped;
        if (wakeOnAppend && shared_->Appended.load())
            return TServerWait::Ready;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
        if (left <= 0ms)
            return TServerWait::TimedOut;
        pollfd fds[2] = {{shared_->WakeFd, POLLIN, 0}, {fd, events, 0}};
        const int ready = ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
        if (ready < 0 && errno != EINTR)
            return TServerWait::TimedOut; // poll itself failing leaves nothing to wait with
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t count;
            [[maybe_unused]] const auto read = ::read(shared_->WakeFd, &count, sizeof count);
            continue; // the flags say what the wake-up was for
        }
        if (ready > 0 && fd >= 0 && fds[1].revents)
            return TServerWait::Ready;
    }
}

void TForwarding::Pause(std::chrono::milliseconds duration, bool wakeOnAppend)
{
    WaitUntil(-1, 0, TClock::now() + duration, wakeOnAppend);
}

bool TForwarding::OpenStore()
{
    TJournalStoreOptions options;
    options.SyncEachChange = false;
    auto shared = shared_;
    options.KeepWaiting = [shared] { return !shared->StopRequested.load(); };
    try {
        store_ = std::make_unique<TJournalStore>(shared_->File, std::move(options));
        return true;
    } catch (const TJournalError& error) {
        SetError(error.what());
        return false;
    }
}

bool TForwarding::Connect()
{
    if (connection_.IsOpen())
        return true;
    if (!connection_.Open(shared_->Options.ConnectTimeout)) {
        if (!connection_.Stopped())
            SetError(connection_.Error());
        return false;
    }
    std::lock_guard lock(shared_->Mutex);
    shared_->Status.Connected = true;
    return true;
}

void TForwarding::Disconnect()
{
    if (!connection_.IsOpen())
        return;
    connection_.Close();
    tableReady_ = false;
    std::lock_guard lock(shared_->Mutex);
    shared_->Status.Connected = false;
}

std::optional<std::string> TForwarding::Request(const std::string& sql, const std::vector<std::string>& parameters)
{
    const auto rows = connection_.Request(sql, parameters, shared_->Options.ReplyTimeout);
    if (!rows) {
        if (!connection_.Stopped())
            SetError(connection_.Error());
        return std::nullopt;
    }
    return rows->empty() || rows->front().empty() ? std::string() : rows->front().front();
}

bool TForwarding::EnsureTable()
{
    if (tableReady_)
        return true;
    // Looked at first, so that an account allowed only to insert never needs
    // the right to create or alter.
    const auto state = Request(ServerTableStateSql(), {std::string(kJournalServerTable)});
    if (!state)
        return false;
    if (*state == "none" && !Request(ServerTableSql()))
        return false;
    if (*state == "old" && !Request(ServerMigrationSql()))
        return false;
    tableReady_ = true;
    return true;
}

bool TForwarding::Send(const std::vector<TPendingRecord>& batch)
{
    std::vector<std::string> parameters;
    parameters.reserve(batch.size() * kJournalFieldCount);
    for (const TPendingRecord& pending : batch)
        for (const TJournalField& field : kJournalFields)
            parameters.push_back(FieldText(pending.Record, field));
    // An insert outside a transaction is committed when its answer arrives.
    return Request(InsertSql(batch.size()), parameters).has_value();
}

void TForwarding::SetError(const std::string& text)
{
    std::lock_guard lock(shared_->Mutex);
    if (shared_->Status.LastError == text)
        return;
    shared_->Status.LastError = text;
    if (shared_->Report)
        shared_->Report(shared_->Status);
}

void TForwarding::SetWaiting(std::uint64_t waiting)
{
    std::lock_guard lock(shared_->Mutex);
    shared_->Status.Waiting = waiting;
}

void TForwarding::Forwarded(std::uint64_t count)
{
    std::lock_guard lock(shared_->Mutex);
    shared_->Status.Forwarded += count;
    // Taken off what is known rather than set from the count before sending:
    // records appended while the batch was on its way are still waiting.
    shared_->Status.Waiting -= std::min(shared_->Status.Waiting, count);
    if (shared_->Status.LastError.empty())
        return;
    shared_->Status.LastError.clear();
    if (shared_->Report)
        shared_->Report(shared_->Status);
}

} // namespace

TJournalForwarder::TJournalForwarder(std::filesystem::path journalFile, std::string serverUri,
                                     TJournalForwarderOptions options)
    : shared_(std::make_shared<TJournalForwarderShared>()), serverName_(DescribeJournalServer(serverUri))
{
    shared_->File = std::move(journalFile);
    shared_->Uri = std::move(serverUri);
    shared_->Options = options;
    shared_->WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared_->WakeFd < 0)
        throw std::runtime_error(std::string("Unable to create the journal forwarder's wake-up (errno ") +
                                 std::to_string(errno) + ", " + std::strerror(errno) + ")");
}

TJournalForwarder::~TJournalForwarder()
{
    Stop();
}

void TJournalForwarder::SetStatusReport(std::function<void(const TJournalForwarderStatus&)> report)
{
    if (!started_)
        shared_->Report = std::move(report);
}

void TJournalForwarder::Start()
{
    if (thread_.joinable() || started_)
        return;
    started_ = true;
    thread_ = std::thread([shared = shared_] {
        {
            TForwarding forwarding(shared);
            forwarding.Run();
        }
        std::lock_guard lock(shared->Mutex);
        shared->Finished = true;
        shared->FinishedChanged.notify_all();
    });
}

void TJournalForwarder::RecordAppended()
{
    {
        std::lock_guard lock(shared_->Mutex);
        ++shared_->Status.Waiting;
    }
    shared_->Appended.store(true);
    shared_->Wake();
}

void TJournalForwarder::Stop()
{
    if (!thread_.joinable())
        return;
    shared_->StopRequested.store(true);
    shared_->Wake();
    std::unique_lock lock(shared_->Mutex);
    shared_->Report = nullptr;
    const bool finished =
        shared_->FinishedChanged.wait_for(lock, kStopGrace, [this] { return shared_->Finished; });
    lock.unlock();
    if (finished)
        thread_.join();
    else
        thread_.detach(); // it holds its own reference to what it uses, and ends on its own
}

TJournalForwarderStatus TJournalForwarder::Status() const
{
    std::lock_guard lock(shared_->Mutex);
    return shared_->Status;
}
