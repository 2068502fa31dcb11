#pragma once

// A connection to the factory's PostgreSQL server that never waits without a
// deadline: libpq in its nonblocking mode, and every wait the caller's own, so
// that the forwarder's thread can be stopped and a bench's reservation given up
// while a server hangs. The texts it gives name the server without its
// password: they go to status lines and logs.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct pg_conn PGconn;

// Taken (pg_advisory_xact_lock) by every transaction that creates or changes
// the program's tables on the server, so that two programs that find a table
// missing at once do not both create it: PostgreSQL's IF NOT EXISTS does not
// protect against that race. The number is "QR740" in letters' places.
inline constexpr std::string_view kServerTablesLockKey = "1718740";

enum class TServerWait { Ready, Stopped, TimedOut };

// Waits until `fd` is ready for poll's `events` and says so, or says that the
// deadline passed or that the caller gave up waiting.
using TServerWaiter =
    std::function<TServerWait(int fd, short events, std::chrono::steady_clock::time_point deadline)>;

// A statement's rows, each value as text ("" for NULL).
using TServerRows = std::vector<std::vector<std::string>>;

class TServerConnection {
public:
    // `uri`: a libpq connection URI or key=value string. `applicationName` is
    // how the server's list of connections shows this one. Nothing is opened
    // before Open.
    TServerConnection(std::string uri, std::string applicationName, TServerWaiter wait);
    ~TServerConnection(); // Close()
    TServerConnection(const TServerConnection&) = delete;
    TServerConnection& operator=(const TServerConnection&) = delete;

    // Connects, unless open already. False when no connection was made within
    // `timeout` or the wait was given up; Error() says why.
    bool Open(std::chrono::milliseconds timeout);
    // Ends the connection, and with it a transaction left open.
    void Close();
    bool IsOpen() const { return open_; }

    // Runs `sql` (several statements when there are no parameters) and gives
    // the rows of the last statement that gives rows (a SELECT, or RETURNING).
    // Nothing when the answer has not come within `timeout`, the wait was
    // given up, or the server refused; Error() says why. The connection may
    // then be in the middle of a request: close it.
    std::optional<TServerRows> Request(const std::string& sql, const std::vector<std::string>& parameters,
                                       std::chrono::milliseconds timeout);

    // "Journal server postgresql://bench@factory/qr740: <cause>" for the last
    // failure of Open or Request.
    const std::string& Error() const { return error_; }
    // The last failure was the caller giving up a wait.
    bool Stopped() const { return stopped_; }

    // The server as the texts name it: the URI without its password.
    const std::string& ServerName() const { return serverName_; }

private:
    bool WaitFor(short events, std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds timeout,
                 const char* late);
    void Failed(const std::string& cause);
    void ServerFailed(const std::string& what);

    std::string uri_;
    std::string applicationName_;
    std::string serverName_;
    TServerWaiter wait_;
    PGconn* connection_ = nullptr;
    bool open_ = false;
    std::string error_;
    bool stopped_ = false;
};

// "postgresql://user@host:port/db" for any URI or key=value string, without the
// password and other options; "(unreadable connection string)" when libpq cannot
// read it.
std::string DescribeJournalServer(const std::string& serverUri);

// Whether the URI or key=value string holds a password.
bool JournalServerHasPassword(const std::string& serverUri);
