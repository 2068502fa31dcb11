/*
 * Builds the one table of journal fields, tying each column name to its kind, its TJournalRecord
 * member and the layout that brought it, and adds text helpers over that table. Text, Time and
 * Integer make the entries, each filling only the member pointer its kind reads and leaving the
 * other null. FieldText reads a field through whichever pointer its Kind selects. ValidUtf8 walks
 * text one sequence at a time with Utf8SequenceLength and replaces each rejected byte with U+FFFD.
 */
#include "journalfields.h"

namespace {

// Layout defaults to 1; a higher value marks a field a later layout added, such as "unit" at 3.
constexpr TJournalField Text(std::string_view name, std::string TJournalRecord::*member, int layout = 1)
{
    return {name, TFieldKind::Text, member, nullptr, layout};
}

// No layout is passed, so Layout keeps its default of 1: every Time field belongs to the first
// layout.
constexpr TJournalField Time(std::string_view name, std::string TJournalRecord::*member)
{
    return {name, TFieldKind::Time, member, nullptr};
}

constexpr TJournalField Integer(std::string_view name, std::int64_t TJournalRecord::*member, int layout = 1)
{
    return {name, TFieldKind::Integer, nullptr, member, layout};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// The length of the valid UTF-8 sequence at the start of `text`, 0 when none.
std::size_t Utf8SequenceLength(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The bounds check makes a sequence cut off at the end of `text` count as invalid instead of
    // reading past it.
    const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    // Reads the first byte unchecked, so `text` must not be empty; ValidUtf8 only calls this
    // inside its non-empty loop.
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    // C0 and C1 are left out because they could only start overlong two-byte forms; "\xC3\xA9"
    // gives 2.
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2))
            return 0;
        // E0 followed by 80..9F would be overlong; ED followed by A0..BF a surrogate.
        if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F))
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3))
            return 0;
        // F0 followed by 80..8F would be overlong; F4 followed by 90..BF past U+10FFFF.
        if ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F))
            return 0;
        return 4;
    }
    // Stray continuation bytes 80..BF, C0, C1 and F5..FF all land here.
    return 0;
}

} // namespace

// The order is the column order everywhere; the forwarder's upsert treats entry 0 as the id and
// leaves it out of its SET list, so "id" must stay first.
const std::array<TJournalField, kJournalFieldCount> kJournalFields = {{
    Text("id", &TJournalRecord::Id),
    Time("started", &TJournalRecord::Started),
    Time("ended", &TJournalRecord::Ended),
    Text("host", &TJournalRecord::Host),
    Text("program_version", &TJournalRecord::ProgramVersion),
    Text("front_end", &TJournalRecord::FrontEnd),
    Integer("com_number", &TJournalRecord::ComNumber),
    Text("device_path", &TJournalRecord::DevicePath),
    Text("adapter_serial", &TJournalRecord::AdapterSerial),
    Text("identification", &TJournalRecord::Identification),
    Text("unit", &TJournalRecord::Unit, 3),
    Text("loader_file", &TJournalRecord::LoaderFile),
    Text("loader_sha256", &TJournalRecord::LoaderSha256),
    Text("loader_version", &TJournalRecord::LoaderVersion),
    Text("version_before", &TJournalRecord::VersionBefore),
    Text("version_to_install", &TJournalRecord::VersionToInstall),
    Text("image_path", &TJournalRecord::ImagePath),
    Integer("image_size", &TJournalRecord::ImageSize),
    Text("image_sha256", &TJournalRecord::ImageSha256),
    Text("flash_sha256", &TJournalRecord::FlashSha256, 3),
    Integer("flash_start", &TJournalRecord::FlashStart),
    Integer("flash_end", &TJournalRecord::FlashEnd),
    Integer("block_size", &TJournalRecord::BlockSize),
    Integer("blocks_examined", &TJournalRecord::BlocksExamined),
    Integer("blocks_sent", &TJournalRecord::BlocksSent),
    Integer("blocks_skipped", &TJournalRecord::BlocksSkipped),
    Text("parameter_file", &TJournalRecord::ParameterFile),
    Text("parameter_sha256", &TJournalRecord::ParameterSha256),
    Integer("parameter_lines_sent", &TJournalRecord::ParameterLinesSent),
    Integer("parameter_lines_refused", &TJournalRecord::ParameterLinesRefused, 2),
    Text("outcome", &TJournalRecord::Outcome),
    Text("failure_kind", &TJournalRecord::FailureKind),
    Text("message", &TJournalRecord::Message),
    Integer("duration_ms", &TJournalRecord::DurationMs),
    Text("reached", &TJournalRecord::Reached, 4),
    Integer("blocks_to_send", &TJournalRecord::BlocksToSend, 4),
    Text("unit_line", &TJournalRecord::UnitLine, 5),
}};

std::string FieldText(const TJournalRecord& record, const TJournalField& field)
{
    // Time fields take the text branch, since they are stored as JournalTime text.
    if (field.Kind == TFieldKind::Integer)
        return std::to_string(record.*field.IntegerMember);
    return record.*field.TextMember;
}

std::string ValidUtf8(std::string_view text)
{
    std::string valid;
    valid.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = Utf8SequenceLength(text);
        // A bad byte is replaced and skipped alone, so the next byte is tried as a fresh start:
        // "\xE2\x82A" becomes two U+FFFD then "A". NUL is valid UTF-8 of length 1 but is replaced
        // as well.
        if (length == 0 || text[0] == '\0') {
            valid += kReplacement;
            text.remove_prefix(1);
        } else {
            valid += text.substr(0, length);
            text.remove_prefix(length);
        }
    }
    return valid;
}
