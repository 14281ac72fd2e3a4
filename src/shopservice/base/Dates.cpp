/*
 * Converts between date texts and calendar days. ReadDate parses at a cursor that it leaves just
 * behind the date: ParseDate demands that the text ends there, while NormalDateTime reads an
 * optional time on from that point. NormalDateTime then writes the day through IsoDate, so lenient
 * input comes out zero-padded and its text order is time order.
 */
#include "shopservice/base/Dates.h"

#include <cstdio>
#include <ctime>

namespace pelvanto::shopservice {
namespace {

// Reads 1..maxDigits decimal digits at text[pos]; advances pos.
bool ReadNumber(const std::string& text, std::size_t& pos, int minDigits, int maxDigits, int& value)
{
    int digits = 0;
    // Reading stops after maxDigits without failing; a further digit is left for the caller, whose
    // separator or end check then refuses it. On failure pos may already have moved.
    value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < maxDigits) {
        value = value * 10 + (text[pos] - '0');
        ++pos;
        ++digits;
    }
    return digits >= minDigits;
}

std::optional<Days> ReadDate(const std::string& text, std::size_t& pos)
{
    int y = 0, m = 0, d = 0;
    if (!ReadNumber(text, pos, 4, 4, y))
        return std::nullopt;
    if (pos >= text.size() || (text[pos] != '-' && text[pos] != '/'))
        return std::nullopt;
    // The first separator is kept because the second must match it: "2019-3/1" is refused.
    const char separator = text[pos++];
    if (!ReadNumber(text, pos, 1, 2, m) || pos >= text.size() || text[pos] != separator)
        return std::nullopt;
    ++pos;
    if (!ReadNumber(text, pos, 1, 2, d))
        return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(m)),
                                          std::chrono::day(unsigned(d))};
    // The digits alone would let through month 13 or 2019-02-29; ok() checks against the real
    // calendar.
    if (!ymd.ok())
        return std::nullopt;
    return Days(ymd);
}

} // namespace

std::optional<Days> ParseDate(const std::string& text)
{
    std::size_t pos = 0;
    auto day = ReadDate(text, pos);
    if (!day || pos != text.size())
        return std::nullopt;
    return day;
}

std::optional<std::string> NormalDateTime(const std::string& text)
{
    std::size_t pos = 0;
    const auto day = ReadDate(text, pos);
    if (!day)
        return std::nullopt;
    // These zeros stand when the text is a date alone, which makes it midnight.
    int h = 0, mi = 0, s = 0;
    if (pos < text.size()) {
        if (text[pos] != ' ' && text[pos] != 'T')
            return std::nullopt;
        ++pos;
        // The bounds test must come before text[pos++], which both checks the colon and steps past
        // it.
        if (!ReadNumber(text, pos, 1, 2, h) || pos >= text.size() || text[pos++] != ':' ||
            !ReadNumber(text, pos, 1, 2, mi))
            return std::nullopt;
        // Seconds may be left out, but a colon must be followed by them: "2019-3-1 8:05" gives
        // "2019-03-01 08:05:00", and "8:05:" is refused.
        if (pos < text.size() && (text[pos++] != ':' || !ReadNumber(text, pos, 1, 2, s)))
            return std::nullopt;
        if (pos != text.size() || h > 23 || mi > 59 || s > 59)
            return std::nullopt;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, " %02d:%02d:%02d", h, mi, s);
    return IsoDate(*day) + buffer;
}

std::string IsoDate(Days day)
{
    const std::chrono::year_month_day ymd{day};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()));
    return buffer;
}

std::string UtcTimestampText(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm t{};
    // gmtime_r fills the caller's own struct, so threads formatting at once share no buffer.
    gmtime_r(&seconds, &t);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, int(ms));
    return buffer;
}

} // namespace pelvanto::shopservice
