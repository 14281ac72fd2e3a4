#pragma once

#include "shopservice/base/Dates.h"

#include <ctime>
#include <memory>
#include <string>

namespace pelvanto::shopservice {

// The zone in which the service reads and writes every date and time: the clients' now_time, the
// day a fetch counts as today, delivery days, first and last contact, entry times of imported
// shops. It never depends on the host's zone (TZ, /etc/localtime): a service on a UTC host still
// keeps the marketplace's time. Safe to share between threads.
class TimeZone
{
public:
    // The zone of that IANA name ("Asia/Shanghai"), or nullptr when no such zone is known.
    static std::shared_ptr<const TimeZone> Find(const std::string& name);
    ~TimeZone();
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

    const std::string& name() const { return m_name; }
    // Seconds east of UTC at the given moment (daylight saving included).
    long offsetSeconds(std::time_t moment) const;
    // "2019-03-01 08:05:07" for the moment, in this zone.
    std::string dateTimeText(std::time_t moment) const;
    std::string nowText() const { return dateTimeText(std::time(nullptr)); }
    Days dayOf(std::time_t moment) const;
    Days today() const { return dayOf(std::time(nullptr)); }

private:
    struct Rules; // ICU's zone
    TimeZone(std::string name, std::unique_ptr<Rules> rules);

    std::string m_name;
    std::unique_ptr<Rules> m_rules;
};

} // namespace pelvanto::shopservice
