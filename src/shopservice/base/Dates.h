#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace pelvanto::shopservice {

// Calendar helpers. Dates travel as "YYYY-MM-DD" inside the service (so that text order is date
// order in every store) and are read leniently from the wire. What "now" and "today" are is the
// business of the service's TimeZone.
using Days = std::chrono::sys_days;

// "2019-3-1", "2019-03-01" or "2019/3/1" (four-digit year, one or two digits for month and day).
// Empty when the text is anything else or no real date.
std::optional<Days> ParseDate(const std::string& text);
// "YYYY-MM-DD HH:MM:SS" or a date alone (midnight); the same leniency as ParseDate.
std::optional<std::string> NormalDateTime(const std::string& text);

std::string IsoDate(Days day);                                            // "2019-03-01"
std::string UtcTimestampText(std::chrono::system_clock::time_point when); // for log lines

} // namespace pelvanto::shopservice
