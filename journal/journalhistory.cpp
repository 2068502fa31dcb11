/*
 * Turns journal records into history listings (an aligned text table, CSV or one JSON object per
 * line) and into summaries of outcomes per port, failure kind and unit, with an optional
 * serial-number section. Every text from a record passes through ValidUtf8 before output; the text
 * forms also escape control characters so that a terminal shows them as escapes. SummarizeJournal
 * does the counting once, and FormatSummary renders its result in the chosen format.
 * ParseHistorySince and StartOfLocalDay produce the lower time bound in the journal's own time
 * form, through JournalTime.
 */
#include "journalhistory.h"

#include "journalfields.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>

namespace {

// Written first in every CSV output, both the history and the summary.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The code point of the valid UTF-8 sequence at `text[i]`, and its length.
char32_t DecodeAt(std::string_view text, std::size_t i, std::size_t& length)
{
    // Precondition: `text` is valid UTF-8 (callers pass it through ValidUtf8 first), so the lead
    // byte fixes the length and the continuation bytes after it exist.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
        length = 1;
        return byte;
    }
    length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    // The lead byte keeps 5, 4 or 3 payload bits for 2, 3 or 4 bytes: 0x3F shifted right by 1, 2
    // or 3 gives the masks 0x1F, 0x0F and 0x07.
    char32_t point = byte & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length; ++k)
        point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return point;
}

std::string Hex(char32_t point, int digits)
{
    char text[12];
    // Upper-case hex, zero-padded to `digits`: 0x1B with 2 digits gives "1B". The buffer holds the
    // 8 digits of any char32_t and the terminator.
    std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(point));
    return text;
}

// For a terminal: no control character, C0 or C1, reaches it as such.
std::string Printable(std::string_view raw)
{
    // Validating first guarantees that DecodeAt never reads past the end on a truncated sequence.
    const std::string text = ValidUtf8(raw);
    std::string shown;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const char32_t point = DecodeAt(text, i, length);
        if (point == '\n')
            shown += "\\n";
        else if (point == '\r')
            shown += "\\r";
        else if (point == '\t')
            shown += "\\t";
        else if (point < 0x20 || point == 0x7F)
            shown += "\\x" + Hex(point, 2);
        else if (point >= 0x80 && point <= 0x9F)
            shown += "\\u" + Hex(point, 4);
        else
            shown.append(text, i, length);
        // Steps a whole code point at a time, so a multi-byte character is either copied whole or
        // escaped whole, never split.
        i += length;
    }
    return shown;
}

std::size_t Characters(std::string_view text)
{
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), that is code points,
    // which the tables use as display width; "Größe" is 6 bytes but 5 characters.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string OrDash(const std::string& text)
{
    // Keeps an empty cell from disappearing between the table's padding.
    return text.empty() ? "-" : text;
}

std::string Duration(std::int64_t milliseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%lld s", static_cast<long long>(milliseconds / 1000),
                  static_cast<long long>((milliseconds % 1000) / 100));
    // Whole seconds and tenths, truncated: 12345 ms gives "12.3 s". A negative duration (not
    // measured) gives "-", even though the buffer was filled.
    return milliseconds < 0 ? "-" : text;
}

// Lines taken, and those refused when any were: "40", "38 (2 refused)".
std::string ParameterLines(const TJournalRecord& record)
{
    // Without a parameter file nothing was sent, so "-" rather than "0".
    if (record.ParameterFile.empty())
        return "-";
    std::string text = std::to_string(record.ParameterLinesSent);
    if (record.ParameterLinesRefused > 0)
        text += " (" + std::to_string(record.ParameterLinesRefused) + " refused)";
    return text;
}

std::string FileName(const std::string& path)
{
    // Both separators count, so a path written on either platform yields its last part:
    // "C:\img\a.bin" gives "a.bin".
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string CsvField(const std::string& text)
{
    // Only a field holding a comma, quote, CR or LF is quoted; inside the quotes each quote is
    // doubled, so a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string JsonString(std::string_view raw)
{
    std::string json = "\"";
    // Validated first, so bytes of 0x80 and above form whole UTF-8 sequences and can be copied as
    // they are.
    for (const char c : ValidUtf8(raw)) {
        switch (c) {
        case '"':
            json += "\\\"";
            break;
        case '\\':
            json += "\\\\";
            break;
        case '\n':
            json += "\\n";
            break;
        case '\r':
            json += "\\r";
            break;
        case '\t':
            json += "\\t";
            break;
        case '\b':
            json += "\\b";
            break;
        case '\f':
            json += "\\f";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                json += "\\u" + Hex(static_cast<unsigned char>(c), 4);
            else
                json += c;
        }
    }
    return json + "\"";
}

// Reads `digits` digits at `at` (a negative count: 1 to -digits of them).
bool Digits(std::string_view text, std::size_t& at, int digits, int& value)
{
    // With a positive count exactly that many digits are needed; with a negative one, between one
    // and the count, so Digits(text, at, -3, v) reads ".5", ".25" and ".125" alike. `at` moves
    // past whatever digits were read, even on failure.
    const std::size_t wanted = static_cast<std::size_t>(digits < 0 ? -digits : digits);
    std::size_t taken = 0;
    value = 0;
    while (taken < wanted && at < text.size() && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at] - '0');
        ++at;
        ++taken;
    }
    return digits < 0 ? taken >= 1 : taken == wanted;
}

} // namespace

std::optional<THistoryFormat> ParseHistoryFormat(std::string_view name)
{
    // Names match exactly and case-sensitively; anything else gives nullopt for the caller to
    // reject.
    if (name == "text")
        return THistoryFormat::Text;
    if (name == "csv")
        return THistoryFormat::Csv;
    if (name == "json")
        return THistoryFormat::Json;
    return std::nullopt;
}

namespace {

// An unfinished unit's message says how far it got, so that whoever picks it
// up knows whether its flash may be blank. Only records that noted it: those of
// earlier programs say nothing of it.
std::string MessageWithReach(const TJournalRecord& record)
{
    // Only interrupted and failed records get the addition; a message that was empty gets just the
    // parenthesis, without a leading space.
    const bool unfinished = record.Outcome == kOutcomeInterrupted || record.Outcome == kOutcomeFailed;
    if (!unfinished || (record.Reached.empty() && record.BlocksToSend == 0))
        return record.Message;
    return record.Message + (record.Message.empty() ? "" : " ") + "(" + ReachedText(record) + ")";
}

} // namespace

std::string FormatHistoryText(const std::vector<TJournalRecord>& records)
{
    // The header is the first row, so its labels also count towards the column widths.
    static constexpr std::array<std::string_view, 14> kHeader = {
        "Started (UTC)", "Host", "Port", "Identification", "Before", "Installed", "Image",
        "Sent", "Skipped", "Params", "Outcome", "Failure", "Duration", "Message"};
    std::vector<std::array<std::string, kHeader.size()>> rows;
    rows.push_back({});
    std::copy(kHeader.begin(), kHeader.end(), rows.back().begin());
    for (const TJournalRecord& record : records) {
        // "2026-12-10T14:03:22.123Z" -> "2026-12-10 14:03:22"
        std::string started = record.Started.substr(0, 19);
        // Cuts off fractions and zone; the test keeps a shorter, date-only text from being altered
        // at an index it lacks.
        if (started.size() > 10 && started[10] == 'T')
            started[10] = ' ';
        // The port shows as "COM<n>" when the record has a COM number, otherwise as its device
        // path.
        const bool named = record.ComNumber > 0;
        rows.push_back({started,
                        record.Host,
                        named ? "COM" + std::to_string(record.ComNumber) : record.DevicePath,
                        record.Identification,
                        OrDash(record.VersionBefore),
                        OrDash(record.VersionToInstall),
                        OrDash(FileName(record.ImagePath)),
                        std::to_string(record.BlocksSent),
                        std::to_string(record.BlocksSkipped),
                        ParameterLines(record),
                        record.Outcome,
                        OrDash(record.FailureKind),
                        Duration(record.DurationMs),
                        MessageWithReach(record)});
        // The header row is left as it is; each data cell is escaped before the widths are
        // measured, so the widths fit what is printed.
        for (std::string& cell : rows.back())
            cell = Printable(cell);
    }
    std::array<std::size_t, kHeader.size()> widths{};
    for (const auto& row : rows)
        for (std::size_t column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], Characters(row[column]));

    std::string table;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t column = 0; column < row.size(); ++column) {
            line += row[column];
            if (column + 1 < row.size())
                line.append(widths[column] - Characters(row[column]) + 2, ' ');
        }
        // Drops the padding left when trailing cells are empty; a line of nothing but spaces
        // becomes empty.
        line.erase(line.find_last_not_of(' ') + 1);
        table += line + "\n";
    }
    // With no records, the table is the header line alone.
    return table;
}

std::string FormatHistoryCsv(const std::vector<TJournalRecord>& records)
{
    std::string csv(kByteOrderMark);
    // Columns follow kJournalFields, in the same order in the header and in every row; lines end
    // in CRLF.
    for (std::size_t i = 0; i < kJournalFieldCount; ++i) {
        csv += i == 0 ? "" : ",";
        csv += kJournalFields[i].Name;
    }
    csv += "\r\n";
    for (const TJournalRecord& record : records) {
        for (std::size_t i = 0; i < kJournalFieldCount; ++i) {
            csv += i == 0 ? "" : ",";
            csv += CsvField(ValidUtf8(FieldText(record, kJournalFields[i])));
        }
        csv += "\r\n";
    }
    return csv;
}

std::string FormatHistoryJson(const std::vector<TJournalRecord>& records)
{
    std::string json;
    // One object per line, no enclosing array: no records yield an empty string rather than "[]".
    for (const TJournalRecord& record : records) {
        json += "{";
        for (std::size_t i = 0; i < kJournalFieldCount; ++i) {
            const TJournalField& field = kJournalFields[i];
            json += i == 0 ? "\"" : ",\"";
            json += field.Name;
            json += "\":";
            // Integer fields are written bare, as FieldText renders them; every other kind becomes
            // a JSON string.
            json += field.Kind == TFieldKind::Integer ? FieldText(record, field) : JsonString(FieldText(record, field));
        }
        json += "}\n";
    }
    return json;
}

std::string FormatHistory(const std::vector<TJournalRecord>& records, THistoryFormat format)
{
    // No default case: any value not listed falls out of the switch to the text table.
    switch (format) {
    case THistoryFormat::Csv:
        return FormatHistoryCsv(records);
    case THistoryFormat::Json:
        return FormatHistoryJson(records);
    case THistoryFormat::Text:
        break;
    }
    return FormatHistoryText(records);
}

std::optional<std::string> ParseHistorySince(std::string_view text)
{
    std::size_t at = 0;
    int year, month, day, hour = 0, minute = 0, second = 0, millisecond = 0;
    const auto expect = [&](char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    };
    // The date part is required and exact: four, two and two digits joined by hyphens.
    if (!Digits(text, at, 4, year) || !expect('-') || !Digits(text, at, 2, month) || !expect('-') ||
        !Digits(text, at, 2, day))
        return std::nullopt;
    // A time, when present, follows a 'T' or a space and has at least hours and minutes; seconds
    // and a fraction are optional.
    if (expect('T') || expect(' ')) {
        if (!Digits(text, at, 2, hour) || !expect(':') || !Digits(text, at, 2, minute))
            return std::nullopt;
        if (expect(':')) {
            if (!Digits(text, at, 2, second))
                return std::nullopt;
            if (expect('.')) {
                const std::size_t from = at;
                // More than three fraction digits leave the rest unread, and the end check below
                // then rejects the text.
                if (!Digits(text, at, -3, millisecond))
                    return std::nullopt;
                for (std::size_t i = at - from; i < 3; ++i)
                    millisecond *= 10; // ".25" is 250 ms
            }
        }
    }
    int offsetMinutes = 0;
    // A 'Z' is consumed by the test itself; without a 'Z' or a sign, the time is taken as UTC. The
    // colon in the offset is optional, so "+0200" and "+02:00" both work.
    if (!expect('Z') && at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at] == '-' ? -1 : 1;
        ++at;
        int offsetHours, offsetMinute;
        if (!Digits(text, at, 2, offsetHours))
            return std::nullopt;
        expect(':');
        if (!Digits(text, at, 2, offsetMinute) || offsetHours > 23 || offsetMinute > 59)
            return std::nullopt;
        // Stored signed so that subtracting it below converts to UTC: 14:03+02:00 gives 12:03 UTC,
        // 14:03-05:00 gives 19:03.
        offsetMinutes = sign * (offsetHours * 60 + offsetMinute);
    }
    // Any trailing character, such as a second zone or a space, makes the whole text invalid.
    if (at != text.size())
        return std::nullopt;

    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // date.ok() rejects impossible days such as the 31st of a thirty-day month; a leap second
    // (:60) is refused as well.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const auto moment = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) +
                        milliseconds(millisecond) - minutes(offsetMinutes);
    return JournalTime(system_clock::time_point(moment));
}

std::string StartOfLocalDay(std::chrono::system_clock::time_point now)
{
    // Midnight is found through the local calendar of `now`, then turned back into a UTC time
    // point for JournalTime.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // The day's offset may differ from now's (a change to summer time in the
    // night): mktime works it out again.
    local.tm_isdst = -1;
    return JournalTime(std::chrono::system_clock::from_time_t(std::mktime(&local)));
}

namespace {

bool Programmed(std::string_view outcome)
{
    // Both outcomes count as programmed in the summary, with or without parameters.
    return outcome == kOutcomeProgrammed || outcome == kOutcomeProgrammedWithParameters;
}

std::string PortName(const TJournalRecord& record)
{
    if (record.ComNumber > 0)
        return "COM" + std::to_string(record.ComNumber);
    // Like the table's port column, but "-" for a record with neither a COM number nor a path.
    return record.DevicePath.empty() ? "-" : record.DevicePath;
}

std::string Percent(int part, int whole)
{
    char text[16];
    // One decimal: 37 of 40 gives "92.5". `whole` must not be zero; every caller checks Units
    // first.
    std::snprintf(text, sizeof text, "%.1f", 100.0 * part / whole);
    return text;
}

} // namespace

TJournalSummary SummarizeJournal(const std::vector<TJournalRecord>& records)
{
    TJournalSummary summary;
    // COM ports by number, then the paths: the order a bench labels them.
    std::map<std::pair<std::int64_t, std::string>, TJournalCounts> ports;
    std::map<std::string, int> kinds;
    // try_emplace keeps the first record seen for a unit, so the first-pass verdict depends on the
    // records' order, oldest first.
    std::map<std::string, bool> units; // whether the unit's first record says programmed
    int unnamedUnits = 0;
    int unnamedFirstPass = 0;
    for (const TJournalRecord& record : records) {
        // Records under way are only counted here; they enter no port, kind or unit count.
        if (record.Outcome == kOutcomeUnderWay) {
            ++summary.UnderWay;
            continue;
        }
        const bool programmed = Programmed(record.Outcome);
        TJournalCounts& port = ports[{record.ComNumber > 0 ? record.ComNumber : std::numeric_limits<std::int64_t>::max(), PortName(record)}];
        if (programmed) {
            ++summary.All.Programmed;
            ++port.Programmed;
        } else {
            ++summary.All.Failed;
            ++port.Failed;
            // A failed record counts as left erased when it reached erasure or sent any block.
            if (record.Reached == kReachedErased || record.BlocksSent > 0)
                ++summary.LeftErased;
            // Interrupted records group under the interrupted outcome whatever their kind;
            // failures that name no kind group as "unknown".
            const std::string kind = record.Outcome == kOutcomeInterrupted ? std::string(kOutcomeInterrupted)
                                     : record.FailureKind.empty()          ? std::string("unknown")
                                                                           : record.FailureKind;
            ++kinds[kind];
        }
        if (record.Unit.empty()) {
            // A record without a unit name cannot be matched to others, so each counts as a unit
            // of its own.
            ++unnamedUnits;
            unnamedFirstPass += programmed ? 1 : 0;
        } else {
            units.try_emplace(record.Unit, programmed);
        }
    }
    for (const auto& [key, counts] : ports)
        summary.Ports.emplace_back(key.second, counts);
    summary.FailureKinds.assign(kinds.begin(), kinds.end());
    // Most frequent kind first; the stable sort keeps the map's alphabetical order among equal
    // counts.
    std::stable_sort(summary.FailureKinds.begin(), summary.FailureKinds.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    summary.Units = unnamedUnits + static_cast<int>(units.size());
    summary.FirstPassUnits = unnamedFirstPass + static_cast<int>(std::count_if(
                                                    units.begin(), units.end(), [](const auto& u) { return u.second; }));
    return summary;
}

namespace {

std::string SeriesText(const TSeriesSection& series)
{
    const TUnitSeriesReport& r = series.Report;
    std::string text = "\nSerial numbers " + Printable(series.Format) +
                       (series.FromServer ? ", in blocks of the journal server's series\n" : "\n");
    std::size_t voids = 0;
    // The void total is the sum over all reasons, printed before the breakdown that follows it.
    for (const auto& [reason, count] : r.Void)
        voids += std::size_t(count);
    text += "  Given     " + std::to_string(r.Given) + "\n";
    if (r.Reserved > 0)
        text += "  Reserved  " + std::to_string(r.Reserved) + " (for units under way)\n";
    text += "  Void      " + std::to_string(voids) + "\n";
    for (const auto& [reason, count] : r.Void)
        text += "    " + std::to_string(count) + "  " + Printable(reason) + "\n";
    text += "  Next      " + (r.Next.empty() ? std::string("- (none left)") : Printable(r.Next)) + "\n";
    text += "  Left      " + std::to_string(r.Left) + (series.FromServer ? " in this bench's blocks\n" : "\n");
    return text;
}

std::string SummaryText(const TJournalSummary& summary, std::string_view since)
{
    std::string text = "Since " + Printable(since) + "\n\n";
    std::vector<std::array<std::string, 3>> rows{{"", "Programmed", "Failed"},
                                                 {"All", std::to_string(summary.All.Programmed),
                                                  std::to_string(summary.All.Failed)}};
    for (const auto& [port, counts] : summary.Ports)
        rows.push_back({Printable(port), std::to_string(counts.Programmed), std::to_string(counts.Failed)});
    std::array<std::size_t, 3> widths{};
    for (const auto& row : rows)
        for (std::size_t column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], Characters(row[column]));
    // Numbers are right-aligned using byte size, which equals width for digits and the ASCII
    // header words.
    for (const auto& row : rows) {
        // The names to the left, the numbers to the right of their columns.
        std::string line = row[0] + std::string(widths[0] - Characters(row[0]) + 2, ' ');
        for (std::size_t column = 1; column < row.size(); ++column)
            line += std::string(widths[column] - row[column].size() + (column > 1 ? 2 : 0), ' ') + row[column];
        text += line + "\n";
    }
    if (!summary.FailureKinds.empty()) {
        text += "\nFailures by kind\n";
        std::size_t width = 0;
        for (const auto& kind : summary.FailureKinds)
            width = std::max(width, Characters(Printable(kind.first)));
        for (const auto& [kind, count] : summary.FailureKinds) {
            const std::string shown = Printable(kind);
            text += "  " + shown + std::string(width - Characters(shown) + 2, ' ') + std::to_string(count) + "\n";
        }
    }
    text += "\nFirst-pass yield: ";
    // Without units no percentage is computed, which also keeps Percent from dividing by zero.
    if (summary.Units == 0)
        text += "- (no units)\n";
    else
        text += Percent(summary.FirstPassUnits, summary.Units) + " % (" + std::to_string(summary.FirstPassUnits) +
                " of " + std::to_string(summary.Units) + " units)\n";
    if (summary.LeftErased > 0)
        text += "Left erased or partly programmed: " + std::to_string(summary.LeftErased) + "\n";
    if (summary.UnderWay > 0)
        text += "Under way: " + std::to_string(summary.UnderWay) + "\n";
    return text;
}

std::string SummaryCsv(const TJournalSummary& summary, std::string_view since)
{
    std::string csv(kByteOrderMark);
    csv += "section,name,measure,value\r\n";
    // One row per measure in a fixed four-column layout, so a spreadsheet can filter by section
    // and measure.
    const auto row = [&](std::string_view section, const std::string& name, std::string_view measure,
                         const std::string& value) {
        csv += std::string(section) + "," + CsvField(ValidUtf8(name)) + "," + std::string(measure) + "," +
               CsvField(ValidUtf8(value)) + "\r\n";
    };
    row("span", "", "since", std::string(since));
    row("all", "", "programmed", std::to_string(summary.All.Programmed));
    row("all", "", "failed", std::to_string(summary.All.Failed));
    row("all", "", "under way", std::to_string(summary.UnderWay));
    row("all", "", "left erased", std::to_string(summary.LeftErased));
    for (const auto& [port, counts] : summary.Ports) {
        row("port", port, "programmed", std::to_string(counts.Programmed));
        row("port", port, "failed", std::to_string(counts.Failed));
    }
    for (const auto& [kind, count] : summary.FailureKinds)
        row("failure", kind, "failed", std::to_string(count));
    row("yield", "", "units", std::to_string(summary.Units));
    row("yield", "", "first pass", std::to_string(summary.FirstPassUnits));
    // An empty value, not zero, when there were no units.
    row("yield", "", "percent", summary.Units == 0 ? "" : Percent(summary.FirstPassUnits, summary.Units));
    return csv;
}

std::string SummaryJson(const TJournalSummary& summary, std::string_view since)
{
    const auto counts = [](const TJournalCounts& c) {
        return "\"programmed\":" + std::to_string(c.Programmed) + ",\"failed\":" + std::to_string(c.Failed);
    };
    // A single object ending in "}\n"; FormatSummary depends on that ending to insert the series
    // section.
    std::string json = "{\"since\":" + JsonString(since) + "," + counts(summary.All) +
                       ",\"under_way\":" + std::to_string(summary.UnderWay) +
                       ",\"left_erased\":" + std::to_string(summary.LeftErased) + ",\"ports\":[";
    for (std::size_t i = 0; i < summary.Ports.size(); ++i)
        json += std::string(i ? "," : "") + "{\"port\":" + JsonString(summary.Ports[i].first) + "," +
                counts(summary.Ports[i].second) + "}";
    json += "],\"failure_kinds\":[";
    for (std::size_t i = 0; i < summary.FailureKinds.size(); ++i)
        json += std::string(i ? "," : "") + "{\"kind\":" + JsonString(summary.FailureKinds[i].first) +
                ",\"failed\":" + std::to_string(summary.FailureKinds[i].second) + "}";
    json += "],\"units\":" + std::to_string(summary.Units) +
            ",\"first_pass_units\":" + std::to_string(summary.FirstPassUnits) + ",\"first_pass_percent\":" +
            (summary.Units == 0 ? std::string("null") : Percent(summary.FirstPassUnits, summary.Units)) + "}\n";
    return json;
}

} // namespace

std::string FormatSummary(const TJournalSummary& summary, std::string_view since, THistoryFormat format,
                          const std::optional<TSeriesSection>& series)
{
    switch (format) {
    case THistoryFormat::Csv: {
        std::string csv = SummaryCsv(summary, since);
        if (!series)
            return csv;
        const TUnitSeriesReport& r = series->Report;
        const auto row = [&](std::string_view section, const std::string& name, std::string_view measure,
                             const std::string& value) {
            csv += std::string(section) + "," + CsvField(ValidUtf8(name)) + "," + std::string(measure) + "," +
                   CsvField(ValidUtf8(value)) + "\r\n";
        };
        // Series rows follow the summary's rows in the same four-column layout, named by the
        // series format.
        row("series", series->Format, "source", series->FromServer ? "server" : "journal");
        row("series", series->Format, "given", std::to_string(r.Given));
        row("series", series->Format, "reserved", std::to_string(r.Reserved));
        for (const auto& [reason, count] : r.Void)
            row("void", reason, "numbers", std::to_string(count));
        // With no number left, Next is written as an empty value.
        row("series", series->Format, "next", r.Next);
        row("series", series->Format, "left", std::to_string(r.Left));
        return csv;
    }
    case THistoryFormat::Json: {
        std::string json = SummaryJson(summary, since);
        if (!series)
            return json;
        const TUnitSeriesReport& r = series->Report;
        std::string section = ",\"series\":{\"format\":" + JsonString(series->Format) + ",\"source\":" +
                              JsonString(series->FromServer ? "server" : "journal") +
                              ",\"given\":" + std::to_string(r.Given) + ",\"reserved\":" +
                              std::to_string(r.Reserved) + ",\"void\":[";
        for (std::size_t i = 0; i < r.Void.size(); ++i)
            section += std::string(i ? "," : "") + "{\"reason\":" + JsonString(r.Void[i].first) +
                       ",\"numbers\":" + std::to_string(r.Void[i].second) + "}";
        section += "],\"next\":" + (r.Next.empty() ? std::string("null") : JsonString(r.Next)) +
                   ",\"left\":" + std::to_string(r.Left) + "}";
        // In the one object, before its closing brace and the line's end.
        json.insert(json.size() - 2, section);
        return json;
    }
    case THistoryFormat::Text:
        break;
    }
    // In text the series section follows the summary, starting with a blank line of its own.
    return SummaryText(summary, since) + (series ? SeriesText(*series) : std::string());
}
