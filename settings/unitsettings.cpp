/*
 * Reads the [Serial Numbers] section of the ini file into TUnitSettings. An empty Format means no
 * series and no error. Otherwise First (default 1), Last (no default) and Block (default 20) must
 * be whole numbers. The series is kept only if UnitSeriesFault reports nothing. The first problem
 * found fills Error and ends the read.
 */
#include "unitsettings.h"

#include "inifile.h"

#include <charconv>

namespace {

constexpr std::string_view kSection = "Serial Numbers";

std::optional<std::int64_t> Number(std::string_view text)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing text, so "12a" and "5 " both fail, and out-of-range values
    // fail through the error code. A leading minus is accepted: "-3" gives -3.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

TUnitSettings ReadUnitSettings(const TIniFile& ini)
{
    TUnitSettings settings;
    const std::string format = ini.ReadString(kSection, "Format", "");
    if (format.empty())
        return settings;
    TUnitSeries series;
    series.Format = format;
    const std::string first = ini.ReadString(kSection, "First", "1");
    const std::string last = ini.ReadString(kSection, "Last", "");
    const auto firstNumber = Number(first);
    const auto lastNumber = Number(last);
    // Last defaults to "", which never parses, so a Format given without a Last is always an
    // error.
    if (!firstNumber || !lastNumber) {
        settings.Error = QStringLiteral("[Serial Numbers] in Loader.ini needs First and Last as whole numbers "
                                        "(First=%1, Last=%2)")
                             .arg(QString::fromStdString(first), QString::fromStdString(last));
        return settings;
    }
    series.First = *firstNumber;
    series.Last = *lastNumber;
    const std::string block = ini.ReadString(kSection, "Block", "20");
    const auto blockNumber = Number(block);
    // Block must lie from 1 to 1000000: "0" and "1000001" are both refused.
    if (!blockNumber || *blockNumber < 1 || *blockNumber > 1000000) {
        settings.Error = QStringLiteral("[Serial Numbers] in Loader.ini needs Block as a whole number from 1 to "
                                        "1000000 (Block=%1)")
                             .arg(QString::fromStdString(block));
        return settings;
    }
    series.Block = *blockNumber;
    // Any fault UnitSeriesFault finds in the series as a whole is prefixed with the section's
    // name.
    if (const auto fault = UnitSeriesFault(series)) {
        settings.Error = QStringLiteral("[Serial Numbers] in Loader.ini: ") + QString::fromStdString(*fault);
        return settings;
    }
    settings.Series = series;
    return settings;
}
