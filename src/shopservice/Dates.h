#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace pelvanto::shopservice {

// Calendar helpers on the service's local clock. Dates travel as "YYYY-MM-DD" inside the service
// (so that text order is date order in every store) and are read leniently from the wire.
using Days = std::chrono::sys_days;

// "2019-3-1", "2019-03-01" or "2019/3/1" (four-digit year, one or two digits for month and day).
// Empty when the text is anything else or no real date.
std::optional<Days> ParseDate(const std::string& text);
// "YYYY-MM-DD HH:MM:SS" or a date alone (midnight); the same leniency as ParseDate.
std::optional<std::string> NormalDateTime(const std::string& text);

std::string IsoDate(Days day);                                            // "2019-03-01"
Days LocalToday();                                                        // the service's local date
std::string LocalNowText();                                               // "2019-03-01 08:05:07", local time
std::string LocalDateTimeText(std::time_t seconds);                       // the same for a given moment
std::string UtcTimestampText(std::chrono::system_clock::time_point when); // for log lines

} // namespace pelvanto::shopservice
