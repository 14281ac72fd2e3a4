#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pelvanto::shopservice {

// New connections each source may open: perSecond on average, twice that in a burst (a token
// bucket per source). Past it a newcomer is turned away before anything is spent on it, above
// all a TLS handshake (a private-key operation each), which one client replaying a ClientHello
// could otherwise force a thousand times a second. Sources are counted as SourceOf() says. The
// table is bounded: when full, the source seen least recently is forgotten. Safe from any thread
// (the accepting thread asks for direct peers, the connection loop for clients behind a proxy).
class ConnectionRate
{
public:
    using Clock = std::chrono::steady_clock;
    // perSecond 0: no bound.
    explicit ConnectionRate(int perSecond, std::size_t maxSources = 100000);

    // True, counting it, when the source (as SourceOf gives it) may open one more connection now.
    bool allow(const std::string& source, Clock::time_point now = Clock::now());

private:
    struct Bucket
    {
        double tokens = 0;
        Clock::time_point at;
        std::list<std::string>::iterator age;
    };
    const double m_perSecond;
    const double m_burst;
    const std::size_t m_maxSources;
    std::mutex m_mutex; // guards the two below
    std::unordered_map<std::string, Bucket> m_sources;
    std::list<std::string> m_byAge; // least recently seen first
};

} // namespace pelvanto::shopservice
