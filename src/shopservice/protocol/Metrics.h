#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace pelvanto::shopservice {

// What /metrics tells, in the Prometheus text format: requests by path and status, a histogram of
// the time from a request's full arrival to its answer (the wait for a worker included), shops
// delivered, refusals by reason, store errors, requests past their deadline, deliveries of unknown
// outcome, and what the listeners report: the connections held, the requests waiting for a worker,
// connections cut by a deadline or evicted. Paths outside the service's own count as "other", so
// a scan of made-up paths cannot grow the table. Safe from any thread.
class Metrics
{
public:
    // The listeners' own figures at the moment /metrics is asked, summed over the listeners.
    struct Listeners
    {
        std::size_t openConnections = 0;
        std::size_t queuedRequests = 0;
        std::uint64_t deadlineCuts = 0;
        std::uint64_t evictions = 0;
    };

    void request(const std::string& path, int status, double seconds);
    void delivered(std::size_t shops);
    // reason: a short phrase ("wrong signature"); written with underscores.
    void refused(const std::string& reason);
    void storeError();
    // A request whose client address a trusted balancer gave: how ("proxy protocol",
    // "x-forwarded-for").
    void forwardedClient(const char* how);
    // A request whose store work ran into its deadline (answered 503).
    void pastDeadline();
    // A delivery whose commit may have happened unconfirmed: its shops were not sent.
    void unknownOutcome();

    std::string text(const Listeners& listeners) const;

    // The path as counted: the service's own, "/admin/" for the back office, else "other".
    static std::string PathLabel(const std::string& path);
    // A number as written: the shortest form that reads back as the same double ("0.005").
    static std::string Number(double value);

private:
    static constexpr std::array<double, 11> Bounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, int>, std::uint64_t> m_requests;
    std::map<std::string, std::uint64_t> m_refusals;
    std::array<std::uint64_t, Bounds.size()> m_buckets{}; // each bound's own, summed when written
    std::uint64_t m_count = 0;
    double m_sum = 0;
    std::atomic<std::uint64_t> m_shops{0};
    std::atomic<std::uint64_t> m_storeErrors{0};
    std::atomic<std::uint64_t> m_byProxyProtocol{0};
    std::atomic<std::uint64_t> m_byForwardedFor{0};
    std::atomic<std::uint64_t> m_pastDeadline{0};
    std::atomic<std::uint64_t> m_unknownOutcomes{0};
};

} // namespace pelvanto::shopservice
