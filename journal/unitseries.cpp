/*
 * Finds the one %d conversion in a series' format (an optional 0 flag, and a width of at most 32)
 * and uses it to check a series, write a number's text, and build a POSIX extended regular
 * expression that matches those texts. Each public function parses the format again through
 * ConversionOf. UnitText and UnitPattern return an empty string when no single conversion is
 * found. Around the number, "%%" is kept as one literal '%'.
 */
#include "unitseries.h"

#include <limits>

namespace {

// The conversion in `format`: where it starts and ends, its width and whether
// it pads with zeros. Nothing when there is not exactly one, or another '%'.
struct TConversion {
    std::size_t Start = 0;
    std::size_t End = 0; // past the 'd'
    int Width = 0;
    bool Zeros = false;
};

std::optional<TConversion> ConversionOf(std::string_view format, std::string* why)
{
    std::optional<TConversion> found;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%')
            continue;
        // A "%%" pair is a literal percent and is stepped over whole, so "%%d" holds no
        // conversion.
        if (i + 1 < format.size() && format[i + 1] == '%') {
            ++i;
            continue;
        }
        TConversion c;
        c.Start = i++;
        if (i < format.size() && format[i] == '0') {
            c.Zeros = true;
            ++i;
        }
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            c.Width = c.Width * 10 + (format[i] - '0');
            // Checked as each digit is added, so a long run of digits cannot overflow int: "%033d"
            // fails at its third digit.
            if (c.Width > 32) {
                *why = "its width is more than 32";
                return std::nullopt;
            }
            ++i;
        }
        if (i >= format.size() || format[i] != 'd') {
            *why = "only %d, %0Nd or %Nd may stand for the number";
            return std::nullopt;
        }
        c.End = i + 1;
        // Only a second complete conversion is refused here; a malformed one has already returned
        // above.
        if (found) {
            *why = "it names the number twice";
            return std::nullopt;
        }
        found = c;
    }
    if (!found)
        *why = "it has no %d for the number";
    return found;
}

std::string Unescaped(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        // The first '%' of a pair is kept and the second skipped: "a%%b" becomes "a%b".
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%')
            ++i;
    }
    return out;
}

} // namespace

std::optional<std::string> UnitSeriesFault(const TUnitSeries& series)
{
    std::string why;
    if (!ConversionOf(series.Format, &why))
        return "the format \"" + series.Format + "\" cannot be used: " + why;
    if (series.First < 0 || series.Last < series.First)
        return "the numbers run from " + std::to_string(series.First) + " to " + std::to_string(series.Last) +
               ": First must be 0 or more and Last no less than First";
    // Refused so that the number after Last still fits in int64.
    if (series.Last == std::numeric_limits<std::int64_t>::max())
        return "Last is too large";
    return std::nullopt;
}

std::string UnitText(const TUnitSeries& series, std::int64_t number)
{
    std::string why;
    const auto c = ConversionOf(series.Format, &why);
    if (!c)
        return {};
    std::string digits = std::to_string(number);
    // Padding only widens and never cuts: 42 under "%06d" gives "000042", under "%6d" "    42",
    // and 1234567 under either keeps all seven digits.
    if (digits.size() < std::size_t(c->Width))
        digits.insert(0, std::size_t(c->Width) - digits.size(), c->Zeros ? '0' : ' ');
    const std::string_view format = series.Format;
    return Unescaped(format.substr(0, c->Start)) + digits + Unescaped(format.substr(c->End));
}

namespace {

// ERE's special characters outside brackets; "]" and "}" are not special
// there, and some readers of ERE refuse them escaped.
std::string LiteralPattern(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (std::string_view("^.[$()|*+?{\\").find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// "{n}" after a character, or nothing for once.
std::string Times(int n)
{
    return n == 1 ? "" : "{" + std::to_string(n) + "}";
}

} // namespace

std::string UnitPattern(const TUnitSeries& series)
{
    constexpr int kMaxDigits = 18;
    std::string why;
    const auto c = ConversionOf(series.Format, &why);
    if (!c)
        return {};
    // The number field's texts, one alternative for each length of the
    // padding: unpadded, a number never starts with 0 unless it is 0.
    std::string field;
    // A width of 0 or 1 never pads, so the field is "0" or 1 to 18 digits with no leading zero.
    if (c->Width <= 1) {
        field = "0|[1-9][0-9]{0," + std::to_string(kMaxDigits - 1) + "}";
    } else if (c->Zeros) {
        // With zero padding wider than 18, the extra leading places can only be zeros: width 20
        // gives "0{2}[0-9]{18}".
        if (c->Width > kMaxDigits)
            field = "0" + Times(c->Width - kMaxDigits) + "[0-9]" + Times(kMaxDigits);
        else
            field = "[0-9]" + Times(c->Width);
        // Numbers longer than the width are written unpadded: width 6 adds "|[1-9][0-9]{6,17}".
        if (c->Width < kMaxDigits)
            field += "|[1-9][0-9]{" + std::to_string(c->Width) + "," + std::to_string(kMaxDigits - 1) + "}";
    } else {
        // With space padding, each shorter length has its own count of spaces: "%3d" gives "
        // {2}[0-9]| [1-9][0-9]|[1-9][0-9]{2,17}".
        for (int digits = 1; digits < c->Width && digits <= kMaxDigits; ++digits)
            field += std::string(field.empty() ? "" : "|") + " " + Times(c->Width - digits) +
                     (digits == 1 ? "[0-9]" : "[1-9][0-9]" + Times(digits - 1));
        if (c->Width <= kMaxDigits)
            field += "|[1-9][0-9]{" + std::to_string(c->Width - 1) + "," + std::to_string(kMaxDigits - 1) + "}";
    }
    const std::string_view format = series.Format;
    // The literal text is unescaped as UnitText writes it, then escaped for ERE and anchored, so
    // only whole texts match.
    return "^" + LiteralPattern(Unescaped(format.substr(0, c->Start))) + "(" + field + ")" +
           LiteralPattern(Unescaped(format.substr(c->End))) + "$";
}
