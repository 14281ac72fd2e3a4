#include "shopservice/net/ConnectionRate.h"

#include <algorithm>
#include <iterator>

namespace pelvanto::shopservice {

ConnectionRate::ConnectionRate(int perSecond, std::size_t maxSources)
    : m_perSecond(std::max(perSecond, 0)), m_burst(2.0 * std::max(perSecond, 0)),
      m_maxSources(std::max<std::size_t>(maxSources, 1))
{
}

bool ConnectionRate::allow(const std::string& source, Clock::time_point now)
{
    if (m_perSecond <= 0)
        return true;
    std::lock_guard lock(m_mutex);
    auto found = m_sources.find(source);
    if (found == m_sources.end()) {
        if (m_sources.size() >= m_maxSources) {
            m_sources.erase(m_byAge.front());
            m_byAge.pop_front();
        }
        m_byAge.push_back(source);
        found = m_sources.emplace(source, Bucket{m_burst, now, std::prev(m_byAge.end())}).first;
    }
    Bucket& b = found->second;
    m_byAge.splice(m_byAge.end(), m_byAge, b.age);
    const double seconds = std::chrono::duration<double>(now - b.at).count();
    b.tokens = std::min(m_burst, b.tokens + std::max(seconds, 0.0) * m_perSecond);
    b.at = now;
    if (b.tokens < 1.0)
        return false;
    b.tokens -= 1.0;
    return true;
}

} // namespace pelvanto::shopservice
