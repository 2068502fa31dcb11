#include "serverseries.h"

#include "journalforwarder.h"
#include "serverconnection.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include <poll.h>

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// How often KeepGoing is asked while a wait goes on.
constexpr auto kAskEvery = 100ms;

// How much longer than the bench the server waits for a statement: the bench
// gives up first and says so in its own words, and a reservation it abandoned
// while waiting for the lock ends on the server soon after.
constexpr auto kServerGrace = 1000ms;

TServerWait WaitAsking(int fd, short events, TClock::time_point deadline, const std::function<bool()>& keepGoing)
{
    for (;;) {
        if (keepGoing && !keepGoing())
            return TServerWait::Stopped;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
        if (left <= 0ms)
            return TServerWait::TimedOut;
        pollfd watched{fd, events, 0};
        const int ready = ::poll(&watched, fd >= 0 ? 1 : 0, static_cast<int>(std::min(left, kAskEvery).count()));
        if (ready < 0 && errno != EINTR)
            return TServerWait::TimedOut; // poll itself failing leaves nothing to wait with
        if (ready > 0)
            return TServerWait::Ready;
    }
}

// Opens the transaction and says which of the tables it reads are there. READ
// COMMITTED whatever the server's default: each statement then sees what the
// reservations that held the lock before committed, where a stricter level
// would keep the view from before the lock was granted and let two benches
// read the same next number.
std::string BeginSql(std::chrono::milliseconds replyTimeout)
{
    const std::string series(kServerSeriesTable);
    const std::string blocks(kServerBlocksTable);
    return "BEGIN ISOLATION LEVEL READ COMMITTED;\n"
           "SET LOCAL statement_timeout = " + std::to_string((replyTimeout + kServerGrace).count()) + ";\n"
           "SELECT pg_advisory_xact_lock(" + std::string(kServerTablesLockKey) + ");\n"
           "SELECT to_regclass('" + series + "') IS NOT NULL, to_regclass('" + blocks + "') IS NOT NULL, "
           "EXISTS (SELECT FROM pg_attribute WHERE attrelid = to_regclass('" + std::string(kJournalServerTable) +
           "') AND attname = 'unit' AND NOT attisdropped)";
}

std::string CreateSeriesSql()
{
    return "CREATE TABLE IF NOT EXISTS " + std::string(kServerSeriesTable) + " (\n"
           "  format text PRIMARY KEY,\n"
           "  next bigint NOT NULL\n"
           ");\n";
}

std::string CreateBlocksSql()
{
    return "CREATE TABLE IF NOT EXISTS " + std::string(kServerBlocksTable) + " (\n"
           "  format text NOT NULL,\n"
           "  first bigint NOT NULL,\n"
           "  last bigint NOT NULL,\n"
           "  journal_id text NOT NULL,\n"
           "  host text NOT NULL,\n"
           "  taken timestamptz NOT NULL DEFAULT now(),\n"
           "  PRIMARY KEY (format, first)\n"
           ");\n";
}

// The block's first number: $1 the format, $2 the series' First, $3 the
// bench's highest number plus one, $4 (with the records) the format's pattern.
std::string StartSql(bool withRecords)
{
    const std::string series(kServerSeriesTable);
    const std::string blocks(kServerBlocksTable);
    std::string sql = "SELECT greatest($2::bigint, $3::bigint, "
                      "(SELECT next FROM " + series + " WHERE format = $1), "
                      "(SELECT max(last) + 1 FROM " + blocks + " WHERE format = $1)";
    if (withRecords)
        sql += ", (SELECT max(ltrim(substring(unit FROM $4))::bigint) + 1 FROM " +
               std::string(kJournalServerTable) + " WHERE unit ~ $4)";
    return sql + ")";
}

// $1 the format, $2 and $3 the block's numbers, $4 the journal, $5 the host.
std::string TakeSql()
{
    return "WITH block AS (INSERT INTO " + std::string(kServerBlocksTable) +
           " (format, first, last, journal_id, host) VALUES ($1, $2::bigint, $3::bigint, $4, $5)) "
           "INSERT INTO " + std::string(kServerSeriesTable) + " (format, next) VALUES ($1, $3::bigint + 1) "
           "ON CONFLICT (format) DO UPDATE SET next = EXCLUDED.next";
}

} // namespace

TServerBlock ReserveServerBlock(const std::string& uri, const TServerBlockRequest& request,
                                const TServerSeriesOptions& options)
{
    const TUnitSeries& series = request.Series;
    if (const auto fault = UnitSeriesFault(series))
        throw std::invalid_argument("No block of the unit series can be reserved: " + *fault);
    if (request.Size < 1)
        throw std::invalid_argument("A block of the unit series holds 1 number or more, not " +
                                    std::to_string(request.Size));

    TServerConnection connection(uri, "qr740 unit series",
                                 [&options](int fd, short events, TClock::time_point deadline) {
                                     return WaitAsking(fd, events, deadline, options.KeepGoing);
                                 });
    const auto ask = [&](const std::string& sql, const std::vector<std::string>& parameters) {
        auto rows = connection.Request(sql, parameters, options.ReplyTimeout);
        if (!rows)
            throw TServerSeriesError(connection.Error());
        return std::move(*rows);
    };
    const auto number = [&](const TServerRows& rows) {
        std::int64_t value = 0;
        const std::string text = rows.empty() || rows.front().empty() ? std::string() : rows.front().front();
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            throw TServerSeriesError("Journal server " + connection.ServerName() + ": \"" + text +
                                     "\" where the next number of the unit series was due");
        return value;
    };

    if (!connection.Open(options.ConnectTimeout))
        throw TServerSeriesError(connection.Error());
    // Looked at first, so that an account without the right to create tables
    // can reserve once they are there.
    const TServerRows found = ask(BeginSql(options.ReplyTimeout), {});
    const auto there = [&](std::size_t column) {
        return !found.empty() && found.front().size() > column && found.front()[column] == "t";
    };
    if (!there(0))
        ask(CreateSeriesSql(), {});
    if (!there(1))
        ask(CreateBlocksSql(), {});
    // Last is below the largest number (UnitSeriesFault): a bench past it only
    // has to read as past it.
    std::vector<std::string> parameters = {series.Format, std::to_string(series.First),
                                           std::to_string(std::min(request.HighestLocal, series.Last) + 1)};
    // A records table of an earlier program may lack the unit; then it holds
    // none.
    if (there(2))
        parameters.push_back(UnitPattern(series));
    const std::int64_t first = number(ask(StartSql(there(2)), parameters));
    if (first > series.Last)
        throw TUnitSeriesUsedUp("Serial Number Series " + series.Format + " Is Used Up (" +
                                UnitText(series, series.Last) + " Was The Last)");
    const std::int64_t last = request.Size - 1 > series.Last - first ? series.Last : first + request.Size - 1;
    ask(TakeSql(), {series.Format, std::to_string(first), std::to_string(last), request.JournalId, request.Host});
    ask("COMMIT", {});
    return {first, last};
}
