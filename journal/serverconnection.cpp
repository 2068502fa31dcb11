/*
 * Connects to the server through libpq's nonblocking calls and runs requests, handing every wait
 * on the socket to the caller's waiter with a deadline. Open first parses the URI, then starts the
 * connect and loops on PQconnectPoll, waiting for reading or writing as libpq asks. Request sends,
 * flushes and reads results until libpq has none left. Each failure goes through Failed or
 * ServerFailed, which put the server's name, without password, into error_. open_ becomes true
 * only after a connect that polled OK; Close clears it and frees the connection.
 */
#include "serverconnection.h"

#include <utility>

#include <libpq-fe.h>
#include <poll.h>

namespace {

using TClock = std::chrono::steady_clock;

// libpq's messages run over several lines with tabs; a status line wants one.
std::string OneLine(std::string text)
{
    // Breaks and tabs become spaces, trailing spaces are cut, then runs of spaces shrink to one:
    // "could not connect\n\tto server\n" becomes "could not connect to server".
    for (char& c : text)
        if (c == '\n' || c == '\t' || c == '\r')
            c = ' ';
    const auto last = text.find_last_not_of(' ');
    // When only spaces remain, last is npos and the whole text goes.
    text.erase(last == std::string::npos ? 0 : last + 1);
    std::string squeezed;
    for (char c : text)
        if (!(c == ' ' && !squeezed.empty() && squeezed.back() == ' '))
            squeezed += c;
    return squeezed;
}

// libpq's complaint about a connection string quotes the string, or a part of
// it, which may hold the password: those parts are left out.
std::string WithoutQuotedParts(const std::string& message, const std::string& uri)
{
    // Walks quote pairs from the left; an opening quote without its closing one ends the walk, and
    // the rest is kept as it is.
    std::string kept;
    std::size_t at = 0;
    for (;;) {
        const std::size_t open = message.find('"', at);
        const std::size_t close = open == std::string::npos ? open : message.find('"', open + 1);
        if (close == std::string::npos) {
            kept += message.substr(at);
            return kept;
        }
        const std::string quoted = message.substr(open + 1, close - open - 1);
        kept += message.substr(at, open - at);
        kept += quoted.size() > 1 && uri.find(quoted) != std::string::npos ? "\"...\"" : "\"" + quoted + "\"";
        at = close + 1;
    }
}

std::string Seconds(std::chrono::milliseconds duration)
{
    // Cut to tenths, not rounded: 2500 ms gives "2.5 s", 3000 ms "3 s", 50 ms "0 s".
    const auto tenths = duration.count() / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

} // namespace

std::string DescribeJournalServer(const std::string& serverUri)
{
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(serverUri.c_str(), &error);
    if (!options) {
        PQfreemem(error);
        return "(unreadable connection string)";
    }
    std::string host, port, user, dbname;
    for (PQconninfoOption* option = options; option->keyword; ++option) {
        if (!option->val)
            continue;
        const std::string keyword = option->keyword;
        // host is taken whenever it is set; hostaddr is used only while no host has been read.
        if (keyword == "host" || (keyword == "hostaddr" && host.empty()))
            host = option->val;
        else if (keyword == "port")
            port = option->val;
        else if (keyword == "user")
            user = option->val;
        else if (keyword == "dbname")
            dbname = option->val;
    }
    PQconninfoFree(options);
    std::string name = "postgresql://";
    if (!user.empty())
        name += user + "@";
    name += host;
    if (!port.empty())
        name += ":" + port;
    if (!dbname.empty())
        name += "/" + dbname;
    return name;
}

bool JournalServerHasPassword(const std::string& serverUri)
{
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(serverUri.c_str(), &error);
    PQfreemem(error);
    bool found = false;
    // A string libpq cannot parse leaves options null, and the guard makes the answer false.
    for (PQconninfoOption* option = options; option && option->keyword; ++option)
        found = found || (std::string_view(option->keyword) == "password" && option->val && *option->val);
    PQconninfoFree(options);
    return found;
}

TServerConnection::TServerConnection(std::string uri, std::string applicationName, TServerWaiter wait)
    : uri_(std::move(uri)), applicationName_(std::move(applicationName)), serverName_(DescribeJournalServer(uri_)),
      wait_(std::move(wait))
{
}

TServerConnection::~TServerConnection()
{
    Close();
}

bool TServerConnection::Open(std::chrono::milliseconds timeout)
{
    if (open_)
        return true;
    // Drops a connection left from a failed Open or Request before starting anew.
    Close();
    char* unreadable = nullptr;
    // Parsed here only to report an unreadable string with its quoted parts left out.
    PQconninfoOption* parsed = PQconninfoParse(uri_.c_str(), &unreadable);
    if (!parsed) {
        Failed(OneLine(WithoutQuotedParts(unreadable ? unreadable : "out of memory", uri_)));
        PQfreemem(unreadable);
        return false;
    }
    PQconninfoFree(parsed);
    // Keywords are read in order and the last one counts: the operator's URI may
    // name the application, but the texts are always sent as UTF-8.
    const char* keywords[] = {"application_name", "dbname", "client_encoding", nullptr};
    const char* values[] = {applicationName_.c_str(), uri_.c_str(), "UTF8", nullptr};
    // The last argument, expand_dbname 1, makes libpq read the dbname value (the whole URI) as a
    // connection string.
    connection_ = PQconnectStartParams(keywords, values, 1);
    if (!connection_) {
        Failed("out of memory");
        return false;
    }
    const auto deadline = TClock::now() + timeout;
    // libpq's own connect_timeout applies only to its blocking connect; here the
    // time-out and the stop are this loop's.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (PQstatus(connection_) != CONNECTION_BAD) {
        if (state == PGRES_POLLING_OK) {
            // Nonblocking mode keeps PQsendQuery and PQflush in Request from blocking on a full
            // socket buffer.
            PQsetnonblocking(connection_, 1);
            open_ = true;
            return true;
        }
        if (state == PGRES_POLLING_FAILED || PQsocket(connection_) < 0)
            break;
        // WaitFor has already set error_ and stopped_, so the connection is only closed.
        if (!WaitFor(state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline, timeout, "no connection")) {
            Close();
            return false;
        }
        state = PQconnectPoll(connection_);
    }
    // Reached when the status is bad, polling failed or there is no socket; the text is libpq's
    // own message.
    ServerFailed("");
    Close();
    return false;
}

void TServerConnection::Close()
{
    open_ = false;
    if (!connection_)
        return;
    PQfinish(connection_);
    connection_ = nullptr;
}

std::optional<TServerRows> TServerConnection::Request(const std::string& sql,
                                                      const std::vector<std::string>& parameters,
                                                      std::chrono::milliseconds timeout)
{
    if (!open_) {
        Failed("not connected");
        return std::nullopt;
    }
    std::vector<const char*> values;
    values.reserve(parameters.size());
    for (const std::string& parameter : parameters)
        values.push_back(parameter.c_str());
    // Without parameters PQsendQuery may carry several statements; with them, the server infers
    // the types and results come back as text.
    const int sent = parameters.empty()
                         ? PQsendQuery(connection_, sql.c_str())
                         : PQsendQueryParams(connection_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                             values.data(), nullptr, nullptr, 0);
    if (!sent) {
        ServerFailed("");
        return std::nullopt;
    }
    const auto deadline = TClock::now() + timeout;
    // A large request may not fit the socket's buffer at once.
    for (;;) {
        // PQflush gives 1 while data remains unsent; consuming input in the meantime lets the
        // server's replies drain so that it keeps reading.
        const int flushed = PQflush(connection_);
        if (flushed == 0)
            break;
        if (flushed < 0) {
            ServerFailed("");
            return std::nullopt;
        }
        if (!WaitFor(POLLIN | POLLOUT, deadline, timeout, "no answer"))
            return std::nullopt;
        if (!PQconsumeInput(connection_)) {
            ServerFailed("");
            return std::nullopt;
        }
    }
    TServerRows rows;
    std::string failure;
    // Every result is read until libpq gives null, so that the connection is ready for the next
    // request.
    for (;;) {
        while (PQisBusy(connection_)) {
            if (!WaitFor(POLLIN, deadline, timeout, "no answer"))
                return std::nullopt;
            if (!PQconsumeInput(connection_)) {
                ServerFailed("");
                return std::nullopt;
            }
        }
        PGresult* result = PQgetResult(connection_);
        if (!result)
            break;
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_TUPLES_OK) {
            // Only the rows of the last result that has rows are kept.
            rows.clear();
            for (int row = 0; row < PQntuples(result); ++row) {
                rows.emplace_back();
                for (int column = 0; column < PQnfields(result); ++column)
                    rows.back().emplace_back(PQgetvalue(result, row, column));
            }
        } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && failure.empty()) {
            failure = PQresultErrorMessage(result);
        }
        PQclear(result);
    }
    if (!failure.empty()) {
        ServerFailed(failure);
        return std::nullopt;
    }
    return rows;
}

bool TServerConnection::WaitFor(short events, TClock::time_point deadline, std::chrono::milliseconds timeout,
                                const char* late)
{
    // One deadline is shared by every wait of a call, so `timeout` bounds the whole Open or
    // Request.
    switch (wait_(PQsocket(connection_), events, deadline)) {
    case TServerWait::Ready:
        return true;
    case TServerWait::Stopped:
        Failed("stopped before it was done");
        stopped_ = true;
        return false;
    case TServerWait::TimedOut:
        break;
    }
    // `timeout` serves only the message, e.g. "no answer within 2.5 s".
    Failed(std::string(late) + " within " + Seconds(timeout));
    return false;
}

void TServerConnection::Failed(const std::string& cause)
{
    error_ = "Journal server " + serverName_ + ": " + cause;
    // Every failure clears stopped_; WaitFor sets it again after calling Failed when the caller
    // gave up.
    stopped_ = false;
}

void TServerConnection::ServerFailed(const std::string& what)
{
    // An empty `what` takes libpq's last message; with no connection or an empty text, "failed".
    const std::string text = what.empty() && connection_ ? PQerrorMessage(connection_) : what;
    Failed(OneLine(text.empty() ? "failed" : text));
}
