// Forwarding to a real PostgreSQL server that each test starts for itself
// (pg_server.h): every record arrives once, in the order of appending, through
// a server that stops and starts again, a forwarder that is restarted, several
// forwarders at once, and servers that refuse, hang or are not there.

#include "journal.h"
#include "journal_fixtures.h"
#include "journalforwarder.h"
#include "pg_server.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sqlite3.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <set>

using namespace std::chrono_literals;

namespace {

// Short waits, so that the tests see retries and polls in good time.
TJournalForwarderOptions QuickOptions()
{
    TJournalForwarderOptions options;
    options.ConnectTimeout = 5s;
    options.ReplyTimeout = 10s;
    options.RetryInterval = 50ms;
    options.PollInterval = 200ms;
    options.BatchSize = 4; // several requests even for a few records
    return options;
}

// The server's records in the order of their arrival, read back into the
// record's types: times in the journal's form, numbers as numbers.
std::vector<TJournalRecord> ServerRecords(const std::string& uri)
{
    const auto time = [](const char* column) {
        return std::string("to_char(") + column + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
    };
    std::vector<std::vector<std::string>> rows;
    try {
        rows = PgServer::Query(
            uri, "SELECT id, " + time("started") + ", " + time("ended") +
                     ", host, program_version, front_end, com_number, device_path, adapter_serial, identification, unit, "
                     "loader_file, loader_sha256, loader_version, version_before, version_to_install, image_path, "
                     "image_size, image_sha256, flash_sha256, flash_start, flash_end, block_size, blocks_examined, blocks_sent, "
                     "blocks_skipped, parameter_file, parameter_sha256, parameter_lines_sent, parameter_lines_refused, "
                     "outcome, failure_kind, "
                     "message, duration_ms, reached, blocks_to_send FROM qr740_sessions ORDER BY arrival");
    } catch (const std::runtime_error& error) {
        if (std::string(error.what()).find("does not exist") == std::string::npos)
            throw;
        return {}; // no table yet: nothing forwarded yet
    }
    std::vector<TJournalRecord> records;
    for (const auto& row : rows) {
        std::size_t i = 0;
        const auto text = [&] { return row.at(i++); };
        const auto number = [&] { return std::stoll(row.at(i++)); };
        TJournalRecord r;
        r.Id = text();
        r.Started = text();
        r.Ended = text();
        r.Host = text();
        r.ProgramVersion = text();
        r.FrontEnd = text();
        r.ComNumber = number();
        r.DevicePath = text();
        r.AdapterSerial = text();
        r.Identification = text();
        r.Unit = text();
        r.LoaderFile = text();
        r.LoaderSha256 = text();
        r.LoaderVersion = text();
        r.VersionBefore = text();
        r.VersionToInstall = text();
        r.ImagePath = text();
        r.ImageSize = number();
        r.ImageSha256 = text();
        r.FlashSha256 = text();
        r.FlashStart = number();
        r.FlashEnd = number();
        r.BlockSize = number();
        r.BlocksExamined = number();
        r.BlocksSent = number();
        r.BlocksSkipped = number();
        r.ParameterFile = text();
        r.ParameterSha256 = text();
        r.ParameterLinesSent = number();
        r.ParameterLinesRefused = number();
        r.Outcome = text();
        r.FailureKind = text();
        r.Message = text();
        r.DurationMs = number();
        r.Reached = text();
        r.BlocksToSend = number();
        records.push_back(r);
    }
    return records;
}

// The records not yet marked forwarded, as the file itself says.
int Unforwarded(const std::filesystem::path& file)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    int count = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sessions WHERE forwarded IS NULL", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        count = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
}

std::vector<std::string> ServerIds(const std::string& uri)
{
    return Ids(ServerRecords(uri));
}

// The forwarder's reports of its state, as they come from its thread.
class TReports {
public:
    void Attach(TJournalForwarder& forwarder)
    {
        forwarder.SetStatusReport([this](const TJournalForwarderStatus& status) {
            std::lock_guard lock(mutex_);
            reports_.push_back(status);
        });
    }
    std::vector<TJournalForwarderStatus> Taken() const
    {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // A report comes for a change only: never the same error twice in a row.
    bool EachAChange() const
    {
        const auto reports = Taken();
        for (std::size_t i = 1; i < reports.size(); ++i)
            if (reports[i].LastError == reports[i - 1].LastError)
                return false;
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::vector<TJournalForwarderStatus> reports_;
};

class Forwarding : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string reason = PgServer::MissingReason(); !reason.empty())
            GTEST_SKIP() << reason;
        server_ = std::make_unique<PgServer>();
        uri_ = server_->CreateDatabase("factory");
    }

    // Appends `count` records and says so to the forwarder, if any.
    std::vector<TJournalRecord> Append(TJournal& journal, int count, TJournalForwarder* forwarder,
                                       int first = 0)
    {
        std::vector<TJournalRecord> records;
        for (int i = first; i < first + count; ++i) {
            records.push_back(SampleRecord(i));
            journal.Append(records.back());
            if (forwarder)
                forwarder->RecordAppended();
        }
        return records;
    }

    // Until the server holds exactly the journal's records, in the journal's order.
    bool ServerHoldsAllOf(const TJournal& journal)
    {
        const std::vector<std::string> local = Ids(journal.Records());
        return WaitFor([&] { return ServerIds(uri_) == local; });
    }

    ScratchDir dir_;
    std::unique_ptr<PgServer> server_;
    std::string uri_;
};

} // namespace

TEST_F(Forwarding, SendsEveryFieldOfEveryRecordOnceInTheOrderOfAppending)
{
    TJournal journal(dir_ / "journal.sqlite");
    // Records from before the start (a previous run) go first.
    Append(journal, 3, nullptr);
    TJournalForwarder forwarder(journal.File(), uri_, QuickOptions());
    forwarder.Start();

    TJournalRecord odd = SampleRecord(50);
    odd.Identification = "QR740 \xC2\xB5\xC3\xA9\xC3\xBF"; // decoded from Latin-1
    odd.Message = "No response.\nCheck the cable, \"COM3\"; 100% sure?\\";
    odd.Outcome = std::string(kOutcomeFailed);
    odd.FailureKind = "no-response";
    odd.VersionBefore.clear();
    odd.ImageSize = 5'000'000'000;
    odd.FlashEnd = 0xFFFFFFFF;
    odd.Started = "2026-12-31T23:59:59.999Z";
    journal.Append(odd);
    forwarder.RecordAppended();
    Append(journal, 6, &forwarder, 10);

    ASSERT_TRUE(ServerHoldsAllOf(journal)) << forwarder.Status().LastError;
    EXPECT_EQ(ServerRecords(uri_), journal.Records());
    ASSERT_TRUE(WaitFor([&] { return forwarder.Status().Waiting == 0; }));
    const TJournalForwarderStatus status = forwarder.Status();
    EXPECT_EQ(status.Forwarded, 10u);
    EXPECT_EQ(status.LastError, "");
    EXPECT_EQ(forwarder.ServerName(), "postgresql://qr740@127.0.0.1:" + std::to_string(server_->Port()) + "/factory");
    EXPECT_EQ(Unforwarded(journal.File()), 0);
}

TEST_F(Forwarding, KeepsAppendingWhileTheServerIsDownAndCatchesUpWhenItReturns)
{
    TJournal journal(dir_ / "journal.sqlite");
    TJournalForwarder forwarder(journal.File(), uri_, QuickOptions());
    TReports reports;
    reports.Attach(forwarder);
    forwarder.Start();
    Append(journal, 10, &forwarder);
    ASSERT_TRUE(ServerHoldsAllOf(journal)) << forwarder.Status().LastError;
    EXPECT_TRUE(reports.Taken().empty()) << "nothing changed";

    // Stopped while the forwarder may still be marking what the server has: what
    // it had not marked goes again later and is ignored there.
    server_->Stop();
    Append(journal, 25, &forwarder, 10);
    ASSERT_TRUE(WaitFor([&] {
        const TJournalForwarderStatus status = forwarder.Status();
        return status.Waiting == 25 && status.LastError.find("Connection refused") != std::string::npos;
    })) << forwarder.Status().LastError;
    EXPECT_EQ(forwarder.Status().LastError.rfind("Journal server " + forwarder.ServerName() + ": ", 0), 0u);
    EXPECT_EQ(journal.Records().size(), 35u);

    server_->Start();
    ASSERT_TRUE(ServerHoldsAllOf(journal)) << forwarder.Status().LastError;
    ASSERT_TRUE(WaitFor([&] { return forwarder.Status().Waiting == 0; }));
    EXPECT_EQ(forwarder.Status().LastError, "");
    EXPECT_EQ(ServerRecords(uri_), journal.Records());

    // The first failure, any change of its cause, and the recovery with the
    // count sent by then: each once.
    const auto taken = reports.Taken();
    ASSERT_GE(taken.size(), 2u);
    EXPECT_NE(taken.front().LastError, "");
    EXPECT_EQ(taken.back().LastError, "");
    EXPECT_GT(taken.back().Forwarded, 10u);
    EXPECT_TRUE(reports.EachAChange());
}

// A record under way stays on the bench: the server takes a record once, so it
// goes when it is finished, after the records finished before it.
TEST_F(Forwarding, SendsOnlyFinishedRecordsAndARecordUnderWayOnceItIsFinished)
{
    TJournal journal(dir_ / "journal.sqlite");
    const TJournalRecord first = SampleRecord(1);
    TJournalRecord underWay = SampleRecord(2);
    const TJournalRecord third = SampleRecord(3);
    journal.Append(first);
    journal.Begin(underWay);
    journal.Append(third);
    TJournalForwarder forwarder(journal.File(), uri_, QuickOptions());
    forwarder.Start();
    ASSERT_TRUE(WaitFor([&] { return ServerIds(uri_) == Ids({first, third}) && forwarder.Status().Waiting == 0; }))
        << forwarder.Status().LastError;

    underWay.Outcome = std::string(kOutcomeFailed);
    underWay.FailureKind = "no-response";
    journal.Append(underWay);
    forwarder.RecordAppended();
    ASSERT_TRUE(WaitFor([&] { return ServerIds(uri_) == Ids({first, third, underWay}); }))
        << forwarder.Status().LastError;
    EXPECT_EQ(ServerRecords(uri_).back(), underWay);
    EXPECT_TRUE(WaitFor([&] { return Unforwarded(journal.File()) == 0; }));
}

// A table made by the programs before the refused lines were counted: it gains
// the column, and keeps every row it had.
TEST_F(Forwarding, ATableOfAnEarlierProgramGainsTheNewColumnsAndKeepsItsRows)
{
    TJournal journal(dir_ / "journal.sqlite");
    std::vector<TJournalRecord> records;
    {
        TJournalForwarder forwarder(journal.File(), uri_, QuickOptions());
        forwarder.Start();
        records = Append(journal, 3, &forwarder);
        ASSERT_TRUE(ServerHoldsAllOf(journal)) << forwarder.Status().LastError;
    }
    // What an earlier program's table lacks.
    PgServer::Query(uri_, "ALTER TABLE qr740_sessions DROP COLUMN parameter_lines_refused, DROP COLUMN flash_sha256, "
                          "DROP COLUMN unit");

    TJournalForwarder forwarder(journal.File(), uri_, QuickOptions());
    forwarder.Start();
    const auto later = Append(journal, 3, &forwarder, 3);
    records.insert(records.end(), later.begin(), later.end());
    ASSERT_TRUE(ServerHoldsAllOf(journal)) << forwarder.Status().LastError;
    for (std::size_t i = 0; i < 3; ++i) {
        records[i].ParameterLinesRefused = 0; // columns they were stored without
        records[i].FlashSha256.clear();
        records[i].Unit.clear();
    }
    EXPECT_EQ(ServerRecords(uri_), records);
}

// The program ends while the server is down; the next run finds the records
// still waiting in the file. Some of them the server has already (from a run
// that crashed after the server's commit and before its own mark, played here
// by another journal holding the same records): they are not stored twice.
TEST_F(Forwarding, ResumesAfterARestartAndStoresOnceWhatTheServerAlreadyHad)
{
    const auto file = dir_ / "journal.sqlite";
    std::vector<TJournalRecord> records;
    server_->Stop();
    {
        TJournal journal(file);
        TJournalForwarder forwarder(file, uri_, QuickOptions());
        forwarder.Start();
        records = Append(journal, 12, &forwarder);
        ASSERT_TRUE(WaitFor([&] {
            const TJournalForwarderStatus status = forwarder.Status();
            return status.Waiting == 12 && !status.LastError.empty();
        }));
    }
    server_->Start();
    {
        TJournal crashed(dir_ / "crashed.sqlite");
        for (std::size_t i = 0; i < 5; ++i)
            crashed.Append(records[i]);
        TJournalForwarder forwarder(crashed.File(), uri_, QuickOptions());
        forwarder.Start();
        ASSERT_TRUE(ServerHoldsAllOf(crashed)) << forwarder.Status().LastError;
    }

    TJournal journal(file);
    TJournalForwarder forwarder(file, uri_, QuickOptions());
    forwarder.Start();
    ASSERT_TRUE(ServerHoldsAllOf(journal)) << forwarder.Status().LastError;
    EXPECT_EQ(ServerRecords(uri_), records);
    // Marked in the file, so that the next run sends nothing again.
    EXPECT_TRUE(WaitFor([&] { return Unforwarded(file) == 0; }));
}

// Three programs append to one journal and each forwards it to one server: the
// server holds every record once, in the order in which they were appended.
TEST_F(Forwarding, SeveralProcessesForwardingOneJournalStoreEachRecordOnceInOrder)
{
    const auto file = dir_ / "journal.sqlite";
    const std::vector<std::string> writers = {"window", "cli", "gang"};
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const std::string& writer : writers)
        children.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{JOURNAL_WRITER_PATH, file.string(), "--writer", writer, "--count", "60",
                                     "--server", uri_},
            (dir_ / (writer + ".out")).string(), (dir_ / (writer + ".err")).string()));
    for (std::size_t i = 0; i < children.size(); ++i)
        EXPECT_EQ(children[i]->Wait(), 0) << writers[i] << ": " << dir_.ReadFile(writers[i] + ".err");

    TJournal journal(file);
    const std::vector<std::string> local = Ids(journal.Records());
    EXPECT_EQ(local.size(), 180u);
    EXPECT_EQ(ServerIds(uri_), local);
}

// Servers that cannot take the records: nothing holds up appending, the
// records wait, the status says why, and Stop is prompt even while a
// connection attempt hangs.
TEST_F(Forwarding, AServerThatRefusesHangsOrIsNotThereOnlyDelaysForwarding)
{
    // A port bound but not listening: connections are refused.
    const int closedSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A listener that never accepts: the kernel completes the handshake and the
    // startup message is never answered.
    const int silentSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto bindLoopback = [](int fd) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return static_cast<int>(ntohs(address.sin_port));
    };
    const int closedPort = bindLoopback(closedSocket);
    const int silentPort = bindLoopback(silentSocket);
    ASSERT_EQ(::listen(silentSocket, 8), 0);

    struct Case {
        const char* name;
        std::string uri;
        std::string error; // a part of Status().LastError
    };
    const std::string port = std::to_string(server_->Port());
    server_->AddAccountWithPassword("bench", "right-secret");
    const std::vector<Case> cases = {
        {"nothing listening", "postgresql://qr740@127.0.0.1:" + std::to_string(closedPort) + "/factory",
         "Connection refused"},
        {"never answering", "postgresql://qr740@127.0.0.1:" + std::to_string(silentPort) + "/factory",
         "no connection within 0.3 s"},
        {"no such database", "postgresql://qr740@127.0.0.1:" + port + "/nosuch", "database \"nosuch\" does not exist"},
        {"no such account", "postgresql://intruder:secret@127.0.0.1:" + port + "/factory",
         "role \"intruder\" does not exist"},
        {"a wrong password", "postgresql://bench:wrong-secret@127.0.0.1:" + port + "/factory",
         "password authentication failed for user \"bench\""},
        {"an unknown host", "postgresql://qr740:secret@qr740-factory.invalid/factory",
         "could not translate host name \"qr740-factory.invalid\" to address"},
        {"no connection string", "factory.example/qr740", "missing \"=\" after \"...\" in connection info string"},
        {"an unreadable URI", "postgresql://qr740:secret@[127.0.0.1/factory",
         "looking for matching \"]\" in IPv6 host address in URI: \"...\""},
        {"an unreadable key=value list", "host=127.0.0.1 password=secret dbname", "missing \"=\" after \"...\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        TJournal journal(dir / "journal.sqlite");
        TJournalForwarderOptions options = QuickOptions();
        options.ConnectTimeout = 300ms;
        TJournalForwarder forwarder(journal.File(), c.uri, options);
        TReports reports;
        reports.Attach(forwarder);
        forwarder.Start();
        Append(journal, 3, &forwarder);
        EXPECT_TRUE(WaitFor([&] {
            const TJournalForwarderStatus status = forwarder.Status();
            return status.Waiting == 3 && status.LastError.find(c.error) != std::string::npos;
        })) << forwarder.Status().LastError;
        EXPECT_EQ(forwarder.Status().LastError.find("secret"), std::string::npos) << "the password shown";
        // Said when it happens, with the same cause, and not again for each retry.
        ASSERT_FALSE(reports.Taken().empty());
        EXPECT_NE(reports.Taken().front().LastError.find(c.error), std::string::npos)
            << reports.Taken().front().LastError;
        EXPECT_TRUE(reports.EachAChange());
        EXPECT_EQ(journal.Records().size(), 3u);
    }

    // A connection attempt that would hang for a minute: Stop ends it at once.
    ScratchDir dir;
    TJournal journal(dir / "journal.sqlite");
    TJournalForwarderOptions options = QuickOptions();
    options.ConnectTimeout = 60s;
    options.ReplyTimeout = 60s;
    TJournalForwarder forwarder(journal.File(), cases[1].uri, options);
    forwarder.Start();
    Append(journal, 1, &forwarder);
    // The forwarder's connection waits in the listener's queue.
    pollfd pending{silentSocket, POLLIN, 0};
    ASSERT_EQ(::poll(&pending, 1, 10000), 1);
    Append(journal, 2, &forwarder, 1); // appending goes on meanwhile
    const auto before = std::chrono::steady_clock::now();
    forwarder.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "Stop waited for the connection attempt";
    EXPECT_EQ(journal.Records().size(), 3u);

    ::close(closedSocket);
    ::close(silentSocket);
}

TEST(ForwardingNames, TheServerIsNamedWithoutItsPassword)
{
    struct Case {
        std::string uri;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"postgresql://bench:secret@factory.example:5433/qr740?sslmode=require",
         "postgresql://bench@factory.example:5433/qr740"},
        {"host=factory user=bench password=secret dbname=qr740", "postgresql://bench@factory/qr740"},
        {"postgresql://[broken", "(unreadable connection string)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DescribeJournalServer(c.uri), c.name) << c.uri;
}
