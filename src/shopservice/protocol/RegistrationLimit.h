#pragma once

#include "shopservice/net/SourceTable.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace pelvanto::shopservice {

// How many new installations one source may register per minute. The installation id is the
// only credential and any unknown id is registered, so without a bound one client can fill the
// store (and the back office) with forged installations. Sources are counted as SourceOf()
// says. Safe from any thread. The table of sources is bounded: when it is full, the source that
// registered least recently is forgotten to make room, so that a flood of sources weakens the
// bound for the quietest ones rather than refusing every newcomer.
class RegistrationLimit
{
public:
    using Clock = std::chrono::steady_clock;
    // perMinute 0: no bound.
    explicit RegistrationLimit(int perMinute, std::size_t maxSources = 100000);

    // True, counting it, when one more installation may be registered from the address (the
    // client's, as ClientAddress() gives it) now.
    bool allow(const std::string& address, Clock::time_point now = Clock::now());

private:
    const int m_perMinute;
    std::mutex m_mutex;
    // Each source's registrations within the last minute; a source is seen when it registers.
    SourceTable<std::deque<Clock::time_point>> m_sources;
};

} // namespace pelvanto::shopservice
