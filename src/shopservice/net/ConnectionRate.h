#pragma once

#include "shopservice/net/SourceTable.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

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
    };
    const double m_perSecond;
    const double m_burst;
    std::mutex m_mutex; // guards the table
    SourceTable<Bucket> m_sources; // a source is seen at each connection it opens
};

} // namespace pelvanto::shopservice
