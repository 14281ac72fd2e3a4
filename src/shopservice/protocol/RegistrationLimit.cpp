#include "shopservice/protocol/RegistrationLimit.h"

#include "shopservice/net/ClientSource.h"

namespace pelvanto::shopservice {
namespace {

constexpr auto Window = std::chrono::minutes(1);

} // namespace

RegistrationLimit::RegistrationLimit(int perMinute, std::size_t maxSources)
    : m_perMinute(perMinute), m_sources(maxSources)
{
}

bool RegistrationLimit::allow(const std::string& address, Clock::time_point now)
{
    if (m_perMinute <= 0)
        return true;
    const std::string source = SourceOf(address);
    std::lock_guard lock(m_mutex);
    // Full: the source that registered least recently makes room. A source with nothing in the
    // last minute counts nothing any more; one still counting loses its count, which only a flood
    // of other sources can bring about.
    auto& times = m_sources.at(source, [] { return std::deque<Clock::time_point>(); });
    while (!times.empty() && now - times.front() >= Window)
        times.pop_front();
    if (int(times.size()) >= m_perMinute)
        return false;
    times.push_back(now);
    m_sources.seen(source);
    return true;
}

} // namespace pelvanto::shopservice
