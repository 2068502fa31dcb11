/*
 * Builds the small pieces a journal record is made of: the readable text of how far a session got,
 * a random version 4 id, the UTC millisecond time form and its check, and the host name. Each
 * function stands alone on its input and the system. JournalTime writes exactly the shape
 * IsJournalTime accepts, and NewJournalId's 8-4-4-4-12 lower-case form is the 36-character token
 * that the owner and side file names are built from.
 */
#include "journalrecord.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include <sys/random.h>
#include <unistd.h>

std::string ReachedText(const TJournalRecord& record)
{
    // Example: Reached "erased", BlocksSent 130 and BlocksToSend 254 give "erased, 130 of 254
    // blocks acknowledged"; an empty Reached with no blocks gives "nothing written".
    std::string text = record.Reached.empty() ? std::string("nothing written") : record.Reached;
    // Blocks are only acknowledged once the erase has begun; a count shown after
    // "versions read" would say the flash was touched when the step says not.
    if (record.Reached == kReachedErased || record.BlocksSent > 0) {
        // Acknowledged blocks with no step named still mean the erase had begun, so the text
        // starts at "erased" instead of "nothing written".
        if (record.Reached.empty())
            text = std::string(kReachedErased);
        text += ", " + std::to_string(record.BlocksSent);
        if (record.BlocksToSend > 0)
            text += " of " + std::to_string(record.BlocksToSend);
        // The singular is used only without a total: 1 gives "1 block acknowledged", but 1 of 254
        // reads "1 of 254 blocks acknowledged".
        text += record.BlocksSent == 1 && record.BlocksToSend <= 0 ? " block acknowledged" : " blocks acknowledged";
    }
    return text;
}

std::string NewJournalId()
{
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    // getrandom may fill fewer bytes than asked, so the loop resumes at the first unfilled byte
    // until all sixteen are set.
    while (filled < bytes.size()) {
        // Sixteen bytes never block once the kernel's pool is initialised, and
        // an interrupted call is simply asked again.
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("getrandom failed (") + std::to_string(errno) + ", " +
                                     std::strerror(errno) + ")");
        }
        filled += static_cast<std::size_t>(got);
    }
    // Keeps the low nibble of byte 6 and forces its high nibble to 0100, the version field.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    // Keeps the low six bits of byte 8 and forces its top two to 10.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant

    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    id.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 land at characters 8, 13, 18 and 23, the positions
        // IsToken checks.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            id += '-';
        id += kDigits[bytes[i] >> 4];
        id += kDigits[bytes[i] & 0x0F];
    }
    return id;
}

std::string JournalTime(std::chrono::system_clock::time_point moment)
{
    using namespace std::chrono;
    // Floored, so a sub-millisecond part rounds toward the earlier moment, never up into the next
    // millisecond.
    const auto milliseconds = floor<std::chrono::milliseconds>(moment.time_since_epoch()).count();
    // Floor division, so that a moment before 1970 still gets 0..999 ms.
    std::int64_t seconds = milliseconds / 1000;
    std::int64_t fraction = milliseconds % 1000;
    // Example: one millisecond before 1970 gives -1; plain division yields 0 s and -1 ms,
    // corrected here to -1 s and 999 ms, so the text is "1969-12-31T23:59:59.999Z".
    if (fraction < 0) {
        fraction += 1000;
        --seconds;
    }
    const std::time_t asTime = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&asTime, &utc);
    char text[96]; // room for any int the compiler imagines in each field
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(fraction));
    return text;
}

std::string JournalTimeNow()
{
    return JournalTime(std::chrono::system_clock::now());
}

bool IsJournalTime(std::string_view text)
{
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
    // The shape is checked first, so the number lambda below only ever reads digit characters.
    if (text.size() != kShape.size())
        return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i])
            return false;
    }
    const auto number = [&](std::size_t at, std::size_t digits) {
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    const std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                           std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                           std::chrono::day(static_cast<unsigned>(number(8, 2)))};
    // date.ok() refuses days such as "2026-02-30", and the seconds limit refuses a leap second
    // ":60"; the three millisecond digits need no check, as any value is 0..999.
    return date.ok() && number(11, 2) < 24 && number(14, 2) < 60 && number(17, 2) < 60;
}

std::string LocalHostName()
{
    char name[256] = {};
    // One byte less than the zeroed buffer is offered, so a name the system truncates without a
    // terminator still ends in NUL.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}
