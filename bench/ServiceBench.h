#pragma once

// What the shop-data service's benchmarks share: the service's zone and its days, and the
// percentiles they print.

#include "shopservice/base/Dates.h"
#include "shopservice/base/TimeZone.h"
#include "shopservice/settings/ServiceSettings.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace pelvanto::bench {

// The service's zone: its today is the day the clients ask for.
inline const shopservice::TimeZone& Zone()
{
    static const auto zone = shopservice::TimeZone::Find(shopservice::ServiceSettings::Defaults().timeZone);
    return *zone;
}

// The day daysAgo before the service's today, as the store writes days ("2019-03-01").
inline std::string IsoDay(int daysAgo)
{
    return shopservice::IsoDate(Zone().today() - std::chrono::days(daysAgo));
}

// The service's today as the program writes dates ("2019-3-1").
inline std::string ProgramToday()
{
    const std::chrono::year_month_day ymd{Zone().today()};
    return std::to_string(int(ymd.year())) + "-" + std::to_string(unsigned(ymd.month())) + "-" +
           std::to_string(unsigned(ymd.day()));
}

// The value below which a share p of the values lie (0 for none).
inline double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

} // namespace pelvanto::bench
