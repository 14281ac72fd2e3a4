/*
 * Refills a source's bucket from the time elapsed at each call, with no timer, then takes one
 * token or refuses.
 */
#include "shopservice/net/ConnectionRate.h"

#include <algorithm>

namespace pelvanto::shopservice {

ConnectionRate::ConnectionRate(int perSecond, std::size_t maxSources)
    : m_perSecond(std::max(perSecond, 0)), m_burst(2.0 * std::max(perSecond, 0)), m_sources(maxSources)
{
}

bool ConnectionRate::allow(const std::string& source, Clock::time_point now)
{
    if (m_perSecond <= 0)
        return true;
    std::lock_guard lock(m_mutex);
    Bucket& b = m_sources.at(source, [&] { return Bucket{m_burst, now}; });
    m_sources.seen(source);
    const double seconds = std::chrono::duration<double>(now - b.at).count();
    // At 5 per second, 0.4 s adds 2 tokens, capped at 10. Since now is read before the lock, it
    // can precede b.at; a negative span must not remove tokens.
    b.tokens = std::min(m_burst, b.tokens + std::max(seconds, 0.0) * m_perSecond);
    b.at = now;
    if (b.tokens < 1.0)
        return false;
    b.tokens -= 1.0;
    return true;
}

} // namespace pelvanto::shopservice
