#include "shopservice/protocol/RegistrationLimit.h"

#include "shopservice/net/ClientSource.h"

#include <algorithm>
#include <iterator>

namespace pelvanto::shopservice {
namespace {

constexpr auto Window = std::chrono::minutes(1);

} // namespace

RegistrationLimit::RegistrationLimit(int perMinute, std::size_t maxSources)
    : m_perMinute(perMinute), m_maxSources(std::max<std::size_t>(maxSources, 1))
{
}

bool RegistrationLimit::allow(const std::string& address, Clock::time_point now)
{
    if (m_perMinute <= 0)
        return true;
    const std::string source = SourceOf(address);
    std::lock_guard lock(m_mutex);
    auto found = m_sources.find(source);
    if (found == m_sources.end()) {
        // Full: the source that registered least recently makes room. A source with nothing in
        // the last minute counts nothing any more; one still counting loses its count, which
        // only a flood of other sources can bring about.
        if (m_sources.size() >= m_maxSources) {
            m_sources.erase(m_byAge.front());
            m_byAge.pop_front();
        }
        m_byAge.push_back(source);
        found = m_sources.emplace(source, Source{{}, std::prev(m_byAge.end())}).first;
    }
    auto& times = found->second.times;
    while (!times.empty() && now - times.front() >= Window)
        times.pop_front();
    if (int(times.size()) >= m_perMinute)
        return false;
    times.push_back(now);
    m_byAge.splice(m_byAge.end(), m_byAge, found->second.age);
    return true;
}

} // namespace pelvanto::shopservice
