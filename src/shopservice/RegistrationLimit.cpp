/*
 * Counts registrations over a sliding minute: allow() maps the address to its source, drops that
 * source's outdated times and records the new one only if it is admitted, with the table guarded
 * by one mutex.
 */
#include "shopservice/RegistrationLimit.h"

#include <arpa/inet.h>

#include <cstdio>

namespace pelvanto::shopservice {
namespace {

constexpr auto Window = std::chrono::minutes(1);

} // namespace

RegistrationLimit::RegistrationLimit(int perMinute, std::size_t maxSources)
    : m_perMinute(perMinute), m_maxSources(maxSources)
{
}

std::string RegistrationLimit::SourceOf(const std::string& address)
{
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1)
        return address;
    // An IPv4 client seen through an IPv6 socket must count as the same source as its plain IPv4
    // form.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        return text;
    }
    std::string prefix;
    for (int i = 0; i < 8; i += 2) {
        char group[8];
        std::snprintf(group, sizeof group, "%x:", unsigned(v6.s6_addr[i]) << 8 | v6.s6_addr[i + 1]);
        prefix += group;
    }
    return prefix + ":/64";
}

bool RegistrationLimit::allow(const std::string& address, Clock::time_point now)
{
    if (m_perMinute <= 0)
        return true;
    const std::string source = SourceOf(address);
    std::lock_guard lock(m_mutex);
    auto found = m_sources.find(source);
    if (found == m_sources.end()) {
        // The sweep walks the whole table under the lock, so it runs at most once a second.
        if (m_sources.size() >= m_maxSources && now - m_lastSweep >= std::chrono::seconds(1)) {
            // Sources whose last registration is a minute old count nothing any more.
            m_lastSweep = now;
            // back() needs a non-empty deque: the limit is at least 1 here, so a source just added
            // or emptied gets a time before the lock is released.
            for (auto it = m_sources.begin(); it != m_sources.end();)
                it = now - it->second.back() >= Window ? m_sources.erase(it) : std::next(it);
        }
        if (m_sources.size() >= m_maxSources)
            return false;
        found = m_sources.emplace(source, std::deque<Clock::time_point>()).first;
    }
    auto& times = found->second;
    // Example with a limit of 2: times 0 s and 30 s refuse a call at 59 s; at 60 s the first drops
    // out and the call is admitted. A refused call leaves no time, so retrying doesn't lengthen
    // the wait.
    while (!times.empty() && now - times.front() >= Window)
        times.pop_front();
    if (int(times.size()) >= m_perMinute)
        return false;
    times.push_back(now);
    return true;
}

} // namespace pelvanto::shopservice
