/*
 * Turns the parameters of a fetch request into a FetchFilter with values in range; only an
 * unreadable date is refused, anything else odd falls back to a default or a limit.
 */
#include "shopservice/FetchQuery.h"

#include "shopservice/Dates.h"

#include <cstdlib>

namespace pelvanto::shopservice {
namespace {

// The whole-number part of the leading number of the text, as the program reads its own boxes:
// leading spaces skipped, no number reads as 0, huge numbers saturate.
long long LeadingNumber(const std::string& text)
{
    std::size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+'))
        negative = text[pos++] == '-';
    long long value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // Stops growing at ten digits, at most 9999999999, so the value cannot overflow; further
        // digits are skipped.
        if (value < 1000000000LL)
            value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    return negative ? -value : value;
}

int Clamp(long long value, int low, int high)
{
    // Compared as long long before narrowing, since 9999999999 does not fit an int.
    return value < low ? low : value > high ? high : int(value);
}

// A three-way code: 0 or 1 as sent, everything else (3, missing, garbage) means either.
int Choice(const std::optional<std::string>& text)
{
    // A missing parameter equals neither text and so ends at 3; "01" does too.
    if (text == "0")
        return 0;
    if (text == "1")
        return 1;
    return 3;
}

} // namespace

FetchQueryResult ReadFetchQuery(const std::function<std::optional<std::string>(const std::string&)>& lookup,
                                const std::string& today)
{
    FetchQueryResult result;
    FetchFilter filter;
    const auto date = lookup("date");
    if (date && !date->empty()) {
        const auto day = ParseDate(*date);
        if (!day) {
            result.error = "date is not a date";
            return result;
        }
        // Rewritten as "2019-03-01" even if sent as "2019-3-1", because the store compares dates
        // as text.
        filter.date = IsoDate(*day);
    } else {
        filter.date = today;
    }
    filter.lockDate = lookup("lock") == "1";
    filter.team = lookup("team") == "1";
    filter.online = Choice(lookup("l"));
    filter.items = Choice(lookup("bb"));
    filter.guarantee = Choice(lookup("xb"));
    const auto sort = lookup("system");
    const long long sortCode = sort ? LeadingNumber(*sort) : 1;
    // Out of range means 1, not the nearest code: 7 gives 1.
    filter.sort = sortCode >= 1 && sortCode <= 5 ? int(sortCode) : 1;
    const auto days = lookup("tianshu");
    // Missing gives 3, but text without a number reads as 0 and is raised to 1; "99" gives 40.
    filter.randomDays = days ? Clamp(LeadingNumber(*days), 1, 40) : 3;
    const auto max = lookup("max");
    filter.max = max ? Clamp(LeadingNumber(*max), 1, 100) : 20;
    result.filter = filter;
    return result;
}

} // namespace pelvanto::shopservice
