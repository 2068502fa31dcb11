// The unit series on a real PostgreSQL server that each test starts for itself
// (pg_server.h): blocks go to benches once, in order, also when many ask at
// once; a series carries on from what the benches and the forwarded records
// gave; the end of the series is kept; and servers that are gone, hang or
// refuse give an error in time, without the password.

#include "pg_server.h"
#include "serverconnection.h"
#include "serverseries.h"
#include "unitseries.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

using namespace std::chrono_literals;

namespace {

const TUnitSeries kSeries{"QR%06d", 1, 999999};

TServerBlockRequest Request(const TUnitSeries& series, std::int64_t size, const std::string& bench,
                            std::int64_t highestLocal = 0)
{
    TServerBlockRequest request;
    request.Series = series;
    request.Size = size;
    request.JournalId = "journal-" + bench;
    request.Host = "host-" + bench;
    request.HighestLocal = highestLocal;
    return request;
}

// Every block on the server: format, first, last, journal, host, in the
// order of the numbers.
std::vector<std::vector<std::string>> ServerBlocks(const std::string& uri)
{
    return PgServer::Query(uri, "SELECT format, first, last, journal_id, host FROM qr740_unit_blocks "
                                "ORDER BY format, first");
}

std::string ServerNext(const std::string& uri, const std::string& format)
{
    const auto rows = PgServer::Query(uri, "SELECT next FROM qr740_unit_series WHERE format = '" + format + "'");
    return rows.empty() ? "(none)" : rows.front().front();
}

// A port on the loopback interface that accepts connections into its queue
// and never answers them: a server that hangs.
class TSilentListener {
public:
    TSilentListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("no listening socket on the loopback interface");
        port_ = ntohs(address.sin_port);
    }
    ~TSilentListener() { ::close(fd_); }

    std::string Uri() const { return "postgresql://qr740:secret@127.0.0.1:" + std::to_string(port_) + "/factory"; }
    // Until a connection waits in the queue.
    bool ConnectionWaiting() const
    {
        pollfd pending{fd_, POLLIN, 0};
        return ::poll(&pending, 1, 10000) == 1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

struct TOutcome {
    std::string Error; // TServerSeriesError's text, empty when a block came
    std::chrono::steady_clock::duration Took{};
};

TOutcome Reserve(const std::string& uri, const TServerBlockRequest& request, const TServerSeriesOptions& options)
{
    const auto before = std::chrono::steady_clock::now();
    TOutcome outcome;
    try {
        ReserveServerBlock(uri, request, options);
    } catch (const TServerSeriesError& error) {
        outcome.Error = error.what();
    }
    outcome.Took = std::chrono::steady_clock::now() - before;
    return outcome;
}

// A connection of the test's own that keeps a transaction open: it holds the
// lock reservations take, as a bench frozen halfway through would.
class THeldLock {
public:
    explicit THeldLock(const std::string& uri) : connection_(PQconnectdb(uri.c_str()))
    {
        PQclear(PQexec(connection_, "BEGIN"));
        PGresult* result = PQexec(connection_, ("SELECT pg_advisory_xact_lock(" + std::string(kServerTablesLockKey) + ")").c_str());
        const bool held = PQresultStatus(result) == PGRES_TUPLES_OK;
        PQclear(result);
        if (!held)
            throw std::runtime_error(std::string("the lock was not taken: ") + PQerrorMessage(connection_));
    }
    ~THeldLock() { PQfinish(connection_); }

private:
    PGconn* connection_;
};

class ServerSeries : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string reason = PgServer::MissingReason(); !reason.empty())
            GTEST_SKIP() << reason;
        server_ = std::make_unique<PgServer>();
        uri_ = server_->CreateDatabase("factory");
    }

    std::unique_ptr<PgServer> server_;
    std::string uri_;
};

// Formats and units: whether the unit is one the format writes, and its number.
struct TPatternCase {
    std::string Format;
    std::string Unit;
    bool Matches;
    std::int64_t Number;
};

const std::vector<TPatternCase> kPatternCases = {
    {"QR%06d", "QR000042", true, 42},
    {"QR%06d", "QR000000", true, 0},
    {"QR%06d", "QR1234567", true, 1234567}, // wider than its width
    {"QR%06d", "QR999999999999999999", true, 999999999999999999},
    {"QR%06d", "QR1000000000000000000", false, 0}, // 19 digits: more than a cast can be sure to hold
    {"QR%06d", "QR00042", false, 0},
    {"QR%06d", "QR0000042", false, 0}, // a zero before a number wider than the width
    {"QR%06d", "QR 00042", false, 0},
    {"QR%06d", "QR-00042", false, 0},
    {"QR%06d", "qr000042", false, 0},
    {"QR%06d", "XQR000042", false, 0},
    {"QR%06d", "QR000042 ", false, 0},
    {"QR%06d", "QR000042\nQR000043", false, 0},
    {"%d", "7", true, 7},
    {"%d", "0", true, 0},
    {"%d", "07", false, 0},
    {"%d", " 7", false, 0},
    {"%d", "", false, 0},
    {"LINE4-%4d-%%", "LINE4-  12-%", true, 12},
    {"LINE4-%4d-%%", "LINE4-   0-%", true, 0},
    {"LINE4-%4d-%%", "LINE4-12345-%", true, 12345},
    {"LINE4-%4d-%%", "LINE4- 12-%", false, 0},
    {"LINE4-%4d-%%", "LINE4-   12-%", false, 0},
    {"LINE4-%4d-%%", "LINE4-0012-%", false, 0},
    {"LINE4-%4d-%%", "LINE4-  12-%%", false, 0},
    {"N%020d", "N00000000000000000042", true, 42},
    {"N%020d", "N01000000000000000000", false, 0},
    {"N%020d", "N0000000000000000042", false, 0},
    {"S%20d", "S                  42", true, 42},
    {"S%20d", "S  100000000000000000", true, 100000000000000000},
    {"S%20d", "S 100000000000000000", false, 0},
    {"a.b*c(%03d)[x]{y}|$^\\+?", "a.b*c(007)[x]{y}|$^\\+?", true, 7},
    {"a.b*c(%03d)[x]{y}|$^\\+?", "azb*c(007)[x]{y}|$^\\+?", false, 0},
    {"a.b*c(%03d)[x]{y}|$^\\+?", "a.bbbc(007)[x]{y}|$^\\+?", false, 0},
    {"N\xC2\xBA%05d", "N\xC2\xBA" "00042", true, 42},
};

// What PostgreSQL's regular expressions make of `unit`: the number, or
// nothing when the pattern does not match.
std::optional<std::int64_t> ServerMatch(const std::string& uri, const std::string& pattern, const std::string& unit)
{
    PGconn* connection = PQconnectdb(uri.c_str());
    const char* values[] = {unit.c_str(), pattern.c_str()};
    PGresult* result = PQexecParams(connection, "SELECT $1 ~ $2, ltrim(substring($1 FROM $2))::bigint", 2, nullptr,
                                    values, nullptr, nullptr, 0);
    std::optional<std::int64_t> number;
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
        const std::string error = PQresultErrorMessage(result);
        PQclear(result);
        PQfinish(connection);
        throw std::runtime_error(pattern + ": " + error);
    }
    if (std::string(PQgetvalue(result, 0, 0)) == "t")
        number = std::stoll(PQgetvalue(result, 0, 1));
    PQclear(result);
    PQfinish(connection);
    return number;
}

} // namespace

TEST(UnitPattern, MatchesExactlyTheUnitsItsFormatWritesAndGivesTheirNumbers)
{
    for (const TPatternCase& c : kPatternCases) {
        SCOPED_TRACE(c.Format + " / \"" + c.Unit + "\"");
        const std::string pattern = UnitPattern({c.Format, 0, 1});
        std::smatch match;
        const bool matches = std::regex_match(c.Unit, match, std::regex(pattern, std::regex::extended));
        EXPECT_EQ(matches, c.Matches) << pattern;
        if (matches && c.Matches) {
            EXPECT_EQ(std::stoll(match[1].str()), c.Number) << pattern;
        }
    }

    // Every width's edges, as UnitText writes them.
    for (const std::string format : {"%d", "U%1d", "U%02d", "U%5d", "U%06d-%%", "U%17d", "U%018d", "U%18d",
                                     "U%019d", "U%32d", "U%032d"}) {
        const TUnitSeries series{format, 0, 1};
        const std::regex pattern(UnitPattern(series), std::regex::extended);
        for (std::int64_t number = 1; number <= 100'000'000'000'000'000; number *= 10) {
            for (const std::int64_t n : {number - 1, number, 9 * number + (number - 1)}) {
                const std::string unit = UnitText(series, n);
                std::smatch match;
                ASSERT_TRUE(std::regex_match(unit, match, pattern)) << format << " / \"" << unit << "\"";
                EXPECT_EQ(std::stoll(match[1].str()), n) << format;
            }
        }
        EXPECT_FALSE(std::regex_match(UnitText(series, 1'000'000'000'000'000'000), pattern)) << format;
    }
}

// The pattern goes to PostgreSQL, whose regular expressions are a dialect of
// their own: it must read it as the standard does.
TEST_F(ServerSeries, TheServerReadsTheUnitPatternAsItIsMeant)
{
    for (const TPatternCase& c : kPatternCases) {
        SCOPED_TRACE(c.Format + " / \"" + c.Unit + "\"");
        const std::string pattern = UnitPattern({c.Format, 0, 1});
        const auto number = ServerMatch(uri_, pattern, c.Unit);
        EXPECT_EQ(number.has_value(), c.Matches) << pattern;
        if (number && c.Matches) {
            EXPECT_EQ(*number, c.Number);
        }
    }
}

TEST_F(ServerSeries, BlocksGoToBenchesInTurnAndTheServerSaysWhoHoldsWhich)
{
    EXPECT_EQ(ReserveServerBlock(uri_, Request(kSeries, 20, "a")), (TServerBlock{1, 20}));
    EXPECT_EQ(ReserveServerBlock(uri_, Request(kSeries, 20, "b")), (TServerBlock{21, 40}));
    EXPECT_EQ(ReserveServerBlock(uri_, Request(kSeries, 5, "a")), (TServerBlock{41, 45}));
    // Another series is a series of its own.
    const TUnitSeries line4{"LINE4-%d", 100, 999};
    EXPECT_EQ(ReserveServerBlock(uri_, Request(line4, 1, "b")), (TServerBlock{100, 100}));
    EXPECT_EQ(ReserveServerBlock(uri_, Request(kSeries, 20, "b")), (TServerBlock{46, 65}));

    using TRows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(ServerBlocks(uri_), (TRows{
                                      {"LINE4-%d", "100", "100", "journal-b", "host-b"},
                                      {"QR%06d", "1", "20", "journal-a", "host-a"},
                                      {"QR%06d", "21", "40", "journal-b", "host-b"},
                                      {"QR%06d", "41", "45", "journal-a", "host-a"},
                                      {"QR%06d", "46", "65", "journal-b", "host-b"},
                                  }));
    EXPECT_EQ(ServerNext(uri_, "QR%06d"), "66");
    EXPECT_EQ(ServerNext(uri_, "LINE4-%d"), "101");

    // A series row set back (restored from an old copy, or by hand) does not
    // give the blocks again; a series row lost neither.
    PgServer::Query(uri_, "UPDATE qr740_unit_series SET next = 1 WHERE format = 'QR%06d'");
    EXPECT_EQ(ReserveServerBlock(uri_, Request(kSeries, 20, "c")), (TServerBlock{66, 85}));
    PgServer::Query(uri_, "DELETE FROM qr740_unit_series");
    EXPECT_EQ(ReserveServerBlock(uri_, Request(kSeries, 20, "c")), (TServerBlock{86, 105}));
    EXPECT_EQ(ReserveServerBlock(uri_, Request(line4, 1, "c")), (TServerBlock{101, 101}));
}

// Benches starting at once on a fresh server, each with its own connection,
// all asking repeatedly: the tables are made once, and the blocks cover the
// series from its First with no number twice and none left out. The server's
// transactions are stricter than PostgreSQL's default, as a factory may have
// set them.
TEST_F(ServerSeries, ManyBenchesAskingAtOnceGetEveryNumberOnce)
{
    PgServer::Query(uri_, "ALTER DATABASE factory SET default_transaction_isolation = 'repeatable read'");
    constexpr int kBenches = 8;
    constexpr int kEach = 6;
    const TUnitSeries series{"QR%06d", 1000, 999999};
    std::latch start(kBenches);
    std::vector<std::vector<TServerBlock>> taken(kBenches);
    std::vector<std::string> failures(kBenches);
    std::vector<std::thread> benches;
    for (int b = 0; b < kBenches; ++b)
        benches.emplace_back([&, b] {
            start.arrive_and_wait();
            try {
                for (int i = 0; i < kEach; ++i)
                    taken[b].push_back(ReserveServerBlock(uri_, Request(series, 1 + (b + i) % 5, std::to_string(b))));
            } catch (const std::exception& error) {
                failures[b] = error.what();
            }
        });
    for (std::thread& bench : benches)
        bench.join();
    EXPECT_EQ(failures, std::vector<std::string>(kBenches));

    std::vector<std::pair<TServerBlock, int>> all;
    std::int64_t numbers = 0;
    for (int b = 0; b < kBenches; ++b) {
        ASSERT_EQ(taken[b].size(), std::size_t(kEach));
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(taken[b][i].Last - taken[b][i].First + 1, 1 + (b + i) % 5);
            // A bench's own blocks come in the order it asked for them.
            if (i > 0) {
                EXPECT_GT(taken[b][i].First, taken[b][i - 1].Last);
            }
            all.emplace_back(taken[b][i], b);
            numbers += taken[b][i].Last - taken[b][i].First + 1;
        }
    }
    std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first.First < y.first.First; });
    std::vector<std::vector<std::string>> expected;
    std::int64_t next = series.First;
    for (const auto& [block, bench] : all) {
        EXPECT_EQ(block.First, next) << "a gap or an overlap before " << block.First;
        next = block.Last + 1;
        expected.push_back({series.Format, std::to_string(block.First), std::to_string(block.Last),
                            "journal-" + std::to_string(bench), "host-" + std::to_string(bench)});
    }
    EXPECT_EQ(next, series.First + numbers);
    EXPECT_EQ(ServerBlocks(uri_), expected);
    EXPECT_EQ(ServerNext(uri_, series.Format), std::to_string(next));
}

// Benches that gave numbers from their own series before the server kept it:
// the server's series starts after the bench's own numbers and after every
// unit of the format the forwarded records name, whichever is higher.
TEST_F(ServerSeries, CarriesOnAfterTheBenchAndTheForwardedRecords)
{
    // A records table of an earlier program, without the units.
    PgServer::Query(uri_, "CREATE TABLE qr740_sessions (id text PRIMARY KEY)");
    EXPECT_EQ(ReserveServerBlock(uri_, Request(kSeries, 10, "a")), (TServerBlock{1, 10}));

    PgServer::Query(uri_, "ALTER TABLE qr740_sessions ADD COLUMN unit text NOT NULL DEFAULT ''");
    PgServer::Query(uri_, "INSERT INTO qr740_sessions (id, unit) VALUES "
                          "('1', 'QR000120'), ('2', 'QR000007'), ('3', ''), "
                          // other formats, and texts the format never writes
                          "('4', 'QA000900'), ('5', 'QR000950-B'), ('6', 'XQR000990'), ('7', 'QR00999'), "
                          "('8', 'QR0000999'), ('9', 'QR 00999'), ('10', 'QR9999999999999999999')");
    // The bench's own numbers are lower than the records'.
    EXPECT_EQ(ReserveServerBlock(uri_, Request(kSeries, 10, "b", 60)), (TServerBlock{121, 130}));
    // ... and higher.
    EXPECT_EQ(ReserveServerBlock(uri_, Request(kSeries, 10, "c", 500)), (TServerBlock{501, 510}));
    // Records forwarded since by a bench still keeping the series alone.
    PgServer::Query(uri_, "INSERT INTO qr740_sessions (id, unit) VALUES ('11', 'QR900000')");
    EXPECT_EQ(ReserveServerBlock(uri_, Request(kSeries, 10, "b", 130)), (TServerBlock{900001, 900010}));
    // Another format of the same records.
    const TUnitSeries line4{"LINE4-%4d-%%", 1, 9999};
    PgServer::Query(uri_, "INSERT INTO qr740_sessions (id, unit) VALUES ('12', 'LINE4-  77-%'), ('13', 'LINE4-0078-%')");
    EXPECT_EQ(ReserveServerBlock(uri_, Request(line4, 3, "a")), (TServerBlock{78, 80}));
}

TEST_F(ServerSeries, TheLastBlockEndsAtLastAndThenTheSeriesIsUsedUp)
{
    const TUnitSeries series{"U%d", 1, 25};
    EXPECT_EQ(ReserveServerBlock(uri_, Request(series, 10, "a")), (TServerBlock{1, 10}));
    EXPECT_EQ(ReserveServerBlock(uri_, Request(series, 10, "b")), (TServerBlock{11, 20}));
    EXPECT_EQ(ReserveServerBlock(uri_, Request(series, 10, "a")), (TServerBlock{21, 25}));
    EXPECT_THROW(ReserveServerBlock(uri_, Request(series, 10, "b")), TUnitSeriesUsedUp);
    EXPECT_THROW(ReserveServerBlock(uri_, Request(series, 1, "b")), TUnitSeriesUsedUp);
    EXPECT_EQ(ServerBlocks(uri_).size(), 3u) << "a refused request holds nothing";
    EXPECT_EQ(ServerNext(uri_, series.Format), "26");
    // A later Last goes on where the series stopped.
    TUnitSeries longer = series;
    longer.Last = 30;
    EXPECT_EQ(ReserveServerBlock(uri_, Request(longer, 10, "b")), (TServerBlock{26, 30}));

    // A bench that has given the last number already, on a series the server
    // has not seen.
    const TUnitSeries other{"V%d", 1, 25};
    EXPECT_THROW(ReserveServerBlock(uri_, Request(other, 10, "c", 25)), TUnitSeriesUsedUp);
    EXPECT_THROW(ReserveServerBlock(uri_, Request(other, 10, "c", std::numeric_limits<std::int64_t>::max())),
                 TUnitSeriesUsedUp);

    // A series at the top of the numbers, and a block larger than it.
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max() - 1;
    const TUnitSeries high{"H%d", top - 4, top};
    EXPECT_EQ(ReserveServerBlock(uri_, Request(high, std::numeric_limits<std::int64_t>::max(), "a")),
              (TServerBlock{top - 4, top}));
    EXPECT_THROW(ReserveServerBlock(uri_, Request(high, 1, "a")), TUnitSeriesUsedUp);
}

// A server that is gone, hangs, or refuses the bench: the reservation ends
// with the error within its time-outs, or at once when the bench gives up.
TEST_F(ServerSeries, AServerThatIsGoneHangsOrRefusesEndsTheAttemptInTime)
{
    server_->AddAccountWithPassword("bench", "right-secret");
    const std::string port = std::to_string(server_->Port());
    const std::string name = "postgresql://bench@127.0.0.1:" + port + "/factory";
    TServerSeriesOptions options;
    options.ConnectTimeout = 2s;
    options.ReplyTimeout = 2s;

    // Waits for the lock a frozen bench holds, then gives up.
    {
        THeldLock frozen(uri_);
        const TOutcome outcome = Reserve(uri_, Request(kSeries, 20, "a"), options);
        EXPECT_EQ(outcome.Error, "Journal server postgresql://qr740@127.0.0.1:" + port +
                                     "/factory: no answer within 2 s");
        EXPECT_LT(outcome.Took, 10s);
    }
    // Given up before it held anything: the series starts at its First.
    EXPECT_EQ(ReserveServerBlock(uri_, Request(kSeries, 20, "a")), (TServerBlock{1, 20}));

    const TOutcome refused = Reserve("postgresql://bench:wrong-secret@127.0.0.1:" + port + "/factory",
                                     Request(kSeries, 20, "b"), options);
    EXPECT_EQ(refused.Error.rfind("Journal server " + name + ": ", 0), 0u) << refused.Error;
    EXPECT_NE(refused.Error.find("password authentication failed"), std::string::npos) << refused.Error;
    EXPECT_EQ(refused.Error.find("secret"), std::string::npos) << refused.Error;

    server_->Stop();
    const TOutcome gone = Reserve("postgresql://bench:right-secret@127.0.0.1:" + port + "/factory",
                                  Request(kSeries, 20, "b"), options);
    EXPECT_EQ(gone.Error.rfind("Journal server " + name + ": ", 0), 0u) << gone.Error;
    EXPECT_NE(gone.Error.find("Connection refused"), std::string::npos) << gone.Error;
    EXPECT_EQ(gone.Error.find("secret"), std::string::npos) << gone.Error;
    EXPECT_LT(gone.Took, 10s);

    TSilentListener silent;
    options.ConnectTimeout = 300ms;
    const TOutcome hanging = Reserve(silent.Uri(), Request(kSeries, 20, "b"), options);
    EXPECT_NE(hanging.Error.find(": no connection within 0.3 s"), std::string::npos) << hanging.Error;
    EXPECT_EQ(hanging.Error.find("secret"), std::string::npos) << hanging.Error;
    EXPECT_LT(hanging.Took, 10s);

    // A connection attempt that would hang for a minute, and a bench that is
    // being closed meanwhile.
    options.ConnectTimeout = 60s;
    options.ReplyTimeout = 60s;
    std::atomic<bool> closing{false};
    options.KeepGoing = [&closing] { return !closing.load(); };
    std::optional<TOutcome> stopped;
    std::thread bench([&] { stopped = Reserve(silent.Uri(), Request(kSeries, 20, "c"), options); });
    const bool waiting = silent.ConnectionWaiting();
    const auto closed = std::chrono::steady_clock::now();
    closing = true;
    bench.join();
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(stopped);
    EXPECT_NE(stopped->Error.find(": stopped before it was done"), std::string::npos) << stopped->Error;
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s) << "KeepGoing was not heeded";
}

TEST(ServerSeriesRequest, AnUnsoundSeriesOrBlockIsRefusedBeforeAnyConnection)
{
    const std::string nowhere = "postgresql://qr740@qr740-factory.invalid/factory";
    EXPECT_THROW(ReserveServerBlock(nowhere, Request({"QR%s", 1, 9}, 5, "a")), std::invalid_argument);
    EXPECT_THROW(ReserveServerBlock(nowhere, Request({"QR%d", 9, 1}, 5, "a")), std::invalid_argument);
    EXPECT_THROW(ReserveServerBlock(nowhere, Request(kSeries, 0, "a")), std::invalid_argument);
}
