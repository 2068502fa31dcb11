#pragma once

// The unit series kept on the factory's PostgreSQL server, for benches whose
// journals forward there: a bench reserves a block of numbers at a time and
// gives them from its own journal, so that programming never waits for the
// server and a server that is down only stops a bench once its block is spent.
//
//     TServerBlockRequest request{series, 20, journalId, host, highestLocal};
//     const TServerBlock block = ReserveServerBlock(uri, request);
//
// Two tables, in the connection's default schema, made when missing:
// - qr740_unit_series: for each series (known by its format) the next number
//   no bench holds. One row per series, so that the server, not each bench,
//   says where the series stands.
// - qr740_unit_blocks: every block handed out, with the journal and host that
//   hold it, so that a number found twice in the records can be traced to the
//   bench it was given to, and the series can be rebuilt from the blocks.
//
// The block rule: a block starts after everything the series may already have
// given anywhere, that is at the greatest of the series row's next number, the
// series' First, the bench's own highest number plus one, the end of the
// highest block plus one, and the highest unit of the format in the forwarded
// records (qr740_sessions) plus one. The last two carry a series over from the
// days when each bench kept it alone, and mend a series row lost or set back
// by hand. Reservations hold a lock on the server from the first look to the
// commit, so that benches asking at once get disjoint, consecutive blocks.
//
// A bench that loses the connection after the commit but before its answer
// leaves a block that no unit gets: numbers are skipped, never given twice.
//
// With the tables made beforehand, the server account needs SELECT, INSERT
// and UPDATE on qr740_unit_series, SELECT and INSERT on qr740_unit_blocks, and
// SELECT on qr740_sessions.

#include "unitseries.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

// Tables on the server, in the connection's default schema.
inline constexpr std::string_view kServerSeriesTable = "qr740_unit_series";
inline constexpr std::string_view kServerBlocksTable = "qr740_unit_blocks";

struct TServerBlockRequest {
    TUnitSeries Series;
    std::int64_t Size = 20;   // numbers per block (1 or more)
    std::string JournalId;    // the bench's journal (a uuid)
    std::string Host;         // the bench's host name
    // The highest number of the series this bench's own journal has given or
    // reserved so far (0 for none): the server's series continues after it.
    std::int64_t HighestLocal = 0;
};

// The numbers First to Last, both given to the bench.
struct TServerBlock {
    std::int64_t First = 0;
    std::int64_t Last = 0;

    bool operator==(const TServerBlock&) const = default;
};

struct TServerSeriesOptions {
    std::chrono::milliseconds ConnectTimeout{5000};
    // For each of the few requests a reservation makes.
    std::chrono::milliseconds ReplyTimeout{10000};
    // Asked at least every 100 ms while waiting; false ends the attempt (an
    // error). Empty: the time-outs alone end it.
    std::function<bool()> KeepGoing;
};

class TServerSeriesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reserves the next block of the series for the bench, in one transaction, on
// a connection of its own. Throws TUnitSeriesUsedUp when the series has no
// number left, and TServerSeriesError ("Journal server <name without
// password>: <cause>") when the server cannot be reached in time, refuses, or
// the attempt was stopped; std::invalid_argument for an unsound series or a
// Size below 1. The host name in `uri` is looked up by the system before the
// time-outs apply, as libpq does it: where the name service may hang, name
// the server by its address or in /etc/hosts.
TServerBlock ReserveServerBlock(const std::string& uri, const TServerBlockRequest& request,
                                const TServerSeriesOptions& options = {});
