#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pelvanto::shopservice {

// How many new installations one source may register per minute. The installation id is the
// only credential and any unknown id is registered, so without a bound one client can fill the
// store (and the back office) with forged installations. A source is an IPv4 address, or the /64
// network of an IPv6 address (one host commonly holds all of such a network). Safe from any
// thread. The table of sources is bounded: while it is full of sources still counting, new
// sources are refused too.
class RegistrationLimit
{
public:
    using Clock = std::chrono::steady_clock;
    // perMinute 0: no bound.
    explicit RegistrationLimit(int perMinute, std::size_t maxSources = 100000);

    // True, counting it, when one more installation may be registered from the address now.
    bool allow(const std::string& address, Clock::time_point now = Clock::now());

    // The source an address counts for.
    static std::string SourceOf(const std::string& address);

private:
    const int m_perMinute;
    const std::size_t m_maxSources;
    std::mutex m_mutex;
    std::unordered_map<std::string, std::deque<Clock::time_point>> m_sources;
    Clock::time_point m_lastSweep;
};

} // namespace pelvanto::shopservice
