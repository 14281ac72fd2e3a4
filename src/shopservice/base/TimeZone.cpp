#include "shopservice/base/TimeZone.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdio>

namespace pelvanto::shopservice {
namespace {

constexpr long SecondsPerDay = 86400;

// Floor division, so that moments before 1970 fall on the right day.
long long FloorDiv(long long a, long long b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

} // namespace

struct TimeZone::Rules
{
    std::unique_ptr<icu::TimeZone> zone;
};

TimeZone::TimeZone(std::string name, std::unique_ptr<Rules> rules)
    : m_name(std::move(name)), m_rules(std::move(rules))
{
}

TimeZone::~TimeZone() = default;

std::shared_ptr<const TimeZone> TimeZone::Find(const std::string& name)
{
    if (name.empty() || name.size() > 100)
        return nullptr;
    const icu::UnicodeString id = icu::UnicodeString::fromUTF8(name);
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
    if (!zone)
        return nullptr;
    // ICU answers a name it does not know with its "unknown" zone (GMT under another id).
    icu::UnicodeString found;
    zone->getID(found);
    if (found == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID, -1, US_INV))
        return nullptr;
    auto rules = std::make_unique<Rules>();
    rules->zone = std::move(zone);
    return std::shared_ptr<const TimeZone>(new TimeZone(name, std::move(rules)));
}

long TimeZone::offsetSeconds(std::time_t moment) const
{
    int32_t raw = 0;
    int32_t daylight = 0;
    UErrorCode status = U_ZERO_ERROR;
    // const, and safe for concurrent callers: ICU objects may be shared for reading.
    m_rules->zone->getOffset(double(moment) * 1000.0, false, raw, daylight, status);
    if (U_FAILURE(status))
        return 0;
    return long(raw + daylight) / 1000;
}

Days TimeZone::dayOf(std::time_t moment) const
{
    const long long local = (long long)moment + offsetSeconds(moment);
    return Days(std::chrono::days(FloorDiv(local, SecondsPerDay)));
}

std::string TimeZone::dateTimeText(std::time_t moment) const
{
    const long long local = (long long)moment + offsetSeconds(moment);
    const long long second = local - FloorDiv(local, SecondsPerDay) * SecondsPerDay;
    char clock[16];
    std::snprintf(clock, sizeof clock, " %02d:%02d:%02d", int(second / 3600), int(second / 60 % 60),
                  int(second % 60));
    return IsoDate(dayOf(moment)) + clock;
}

} // namespace pelvanto::shopservice
