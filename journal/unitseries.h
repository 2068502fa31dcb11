#pragma once

// Serial numbers a bench writes into its units, from a series:
// "QR%06d" from 1 to 999999 gives QR000001, QR000002, ... Each number is
// reserved in the journal (TJournal::ReserveUnit) only when its unit first
// needs it, in the same transaction as the record that names it, so that no
// number is given twice, across the ports of a gang, the programs sharing a
// journal and, through the factory server's blocks, the benches.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct TUnitSeries {
    // Text with one conversion of the number: %d, with an optional 0 flag and a
    // width (%06d). "%%" is a percent sign. Nothing else is taken: the text
    // comes from a settings file, and printf's other conversions would read
    // arguments that are not there.
    std::string Format;
    std::int64_t First = 1;
    std::int64_t Last = 0;
    // The numbers a bench takes from the factory server at a time, when the
    // server keeps the series.
    std::int64_t Block = 20;

    bool operator==(const TUnitSeries&) const = default;
};

// A series as its journal has given it.
struct TUnitSeriesReport {
    std::int64_t Given = 0;    // numbers that are units'
    std::int64_t Reserved = 0; // for units under way now, their lines not sent yet
    // Numbers that will never be a unit's, by reason, in the order they went void.
    std::vector<std::pair<std::string, std::int64_t>> Void;
    std::string Next;      // the next number's text; empty when none is left
    std::int64_t Left = 0; // in the series, or in this journal's blocks of it
};

// Why `series` cannot be used, or nothing when it can.
std::optional<std::string> UnitSeriesFault(const TUnitSeries& series);

// The number `number` as the series writes it. The series must be sound.
std::string UnitText(const TUnitSeries& series, std::int64_t number);

// Every number of the series has been given.
class TUnitSeriesUsedUp : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A POSIX extended regular expression that matches the texts UnitText writes
// for the series' format, so that units given by the series can be told among
// other texts (the factory server's records of benches that gave numbers
// before it kept the series). Its first parenthesized subexpression is the
// number, with the spaces the format pads it with. Only numbers of up to 18
// digits match, so that whatever matches fits a 64-bit integer. The series
// must be sound.
std::string UnitPattern(const TUnitSeries& series);
