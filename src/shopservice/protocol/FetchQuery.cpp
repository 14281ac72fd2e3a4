#include "shopservice/protocol/FetchQuery.h"

#include "shopservice/base/Dates.h"

#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace pelvanto::shopservice {
namespace {

// The whole part of the number the text starts with, read as the program reads its own boxes
// (atof, that is strtod in the C locale: leading white space, a sign, decimals, an exponent, "0x"
// hexadecimal, "inf"; no number reads as 0), whatever the service's locale.
double LeadingNumber(const std::string& text)
{
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    const double value = ::strtod_l(text.c_str(), nullptr, cLocale);
    return std::isnan(value) ? 0.0 : std::trunc(value);
}

int Clamp(double value, int low, int high)
{
    return value < low ? low : value > high ? high : int(value);
}

// A three-way code: 0 or 1 as sent, everything else (3, missing, garbage) means either.
int Choice(const std::optional<std::string>& text)
{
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
    const double sortCode = sort ? LeadingNumber(*sort) : 1;
    filter.sort = sortCode >= 1 && sortCode <= 5 ? int(sortCode) : 1;
    // The program sends the saved setting as text; an empty one is the setting's default.
    const auto days = lookup("tianshu");
    filter.randomDays = days && !days->empty() ? Clamp(LeadingNumber(*days), 1, 40) : 3;
    const auto max = lookup("max");
    filter.max = max ? Clamp(LeadingNumber(*max), 1, 100) : 20;
    result.filter = filter;
    return result;
}

} // namespace pelvanto::shopservice
