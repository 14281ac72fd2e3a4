/*
 * Counts what happens to requests and writes the totals as Prometheus text when asked. Request
 * threads add to two kinds of state: the maps and the histogram, which change under one mutex, and
 * single atomic counters, which need no lock. PathLabel() and refused() turn paths and reasons
 * into label values before they become map keys. text() reads both kinds of state, adds the
 * listener figures its caller passes in, and changes nothing.
 */
#include "shopservice/protocol/Metrics.h"

#include "shopservice/protocol/Routes.h"

#include <charconv>
#include <sstream>
#include <string_view>

namespace pelvanto::shopservice {

std::string Metrics::Number(double value)
{
    // Dashboards match bounds as written (le="0.005"); %.17g wrote 0.0050000000000000001.
    char text[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double, at
    // most 24 characters, so 64 is ample. It writes no terminating zero, which is why the string
    // ends at written.ptr.
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

std::string Metrics::PathLabel(const std::string& path)
{
    // An empty path, as passed for a request answered before it reached a worker, matches nothing
    // here and ends as "other".
    if (path == HandshakeRoute || path == FetchRoute || path == "/healthz" ||
        path == "/metrics" || path == "/")
        return path;
    // The slash in the prefix matters: "/admin/x" counts as the back office, "/administrator" as
    // "other". Searching from position 0 backwards tests only the start of the path.
    if (path == "/admin" || path.rfind("/admin/", 0) == 0)
        return "/admin/";
    return "other";
}

void Metrics::request(const std::string& path, int status, double seconds)
{
    // One lock for all the updates, so that text() never sees a bucket raised without its count
    // and sum.
    std::lock_guard lock(m_mutex);
    ++m_requests[{PathLabel(path), status}];
    for (std::size_t i = 0; i < Bounds.size(); ++i) {
        if (seconds <= Bounds[i]) {
            // Only the first bound that holds the time is raised: 0.03 s passes over 0.025 and
            // lands in the 0.05 bucket. Without the break the summing in text() would count it
            // again for each larger bound.
            ++m_buckets[i];
            break;
        }
    }
    // Outside the loop, so a time above the last bound, 10 s, is still counted though no bucket
    // holds it.
    ++m_count;
    m_sum += seconds;
}

void Metrics::delivered(std::size_t shops)
{
    m_shops += shops;
}

void Metrics::refused(const std::string& reason)
{
    // "connection rate" becomes "connection_rate". Other characters stay, and text() writes the
    // label unescaped, so a reason must hold no quote, backslash or line break. Each distinct
    // reason also adds a lasting map entry: pass fixed phrases, not request data.
    std::string label = reason;
    for (char& c : label) {
        if (c == ' ' || c == '-')
            c = '_';
    }
    std::lock_guard lock(m_mutex);
    ++m_refusals[label];
}

void Metrics::storeError()
{
    ++m_storeErrors;
}

void Metrics::forwardedClient(const char* how)
{
    // The view compares characters, not pointers. Anything but "proxy protocol" counts as
    // forwarded-for.
    ++(std::string_view(how) == "proxy protocol" ? m_byProxyProtocol : m_byForwardedFor);
}

void Metrics::pastDeadline()
{
    // The fetch calls this or storeError() for a failed delivery, not both.
    ++m_pastDeadline;
}

void Metrics::unknownOutcome()
{
    // Raised in addition to the deadline or store error count of the same fetch, so the counters
    // overlap and must not be added up.
    ++m_unknownOutcomes;
}

std::string Metrics::text(const Listeners& listeners) const
{
    std::ostringstream out;
    // Held until the text is complete, so request() and refused() wait meanwhile. The atomics can
    // still move, and may be slightly ahead of the locked figures.
    std::lock_guard lock(m_mutex);
    out << "# HELP pelvanto_requests_total Requests answered, by path and status.\n"
           "# TYPE pelvanto_requests_total counter\n";
    for (const auto& [key, count] : m_requests)
        out << "pelvanto_requests_total{path=\"" << key.first << "\",status=\"" << key.second << "\"} "
            << count << "\n";
    out << "# HELP pelvanto_request_duration_seconds From a request's full arrival to its answer.\n"
           "# TYPE pelvanto_request_duration_seconds histogram\n";
    // The format wants each bucket to include all smaller ones: stored counts 2, 1, 0 are written
    // as 2, 3, 3.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < Bounds.size(); ++i) {
        cumulative += m_buckets[i];
        out << "pelvanto_request_duration_seconds_bucket{le=\"" << Number(Bounds[i]) << "\"} " << cumulative
            << "\n";
    }
    // The +Inf bucket is the full count rather than the running sum, which lacks times above 10 s.
    // The sum goes through Number() because the stream alone would round it to six significant
    // digits.
    out << "pelvanto_request_duration_seconds_bucket{le=\"+Inf\"} " << m_count << "\n"
        << "pelvanto_request_duration_seconds_sum " << Number(m_sum) << "\n"
        << "pelvanto_request_duration_seconds_count " << m_count << "\n";
    out << "# HELP pelvanto_shops_delivered_total Shops handed to installations.\n"
           "# TYPE pelvanto_shops_delivered_total counter\n"
        << "pelvanto_shops_delivered_total " << m_shops.load() << "\n";
    out << "# HELP pelvanto_refusals_total Requests refused, by reason.\n"
           "# TYPE pelvanto_refusals_total counter\n";
    // A reason has no series until its first refusal; the plain counters below are written even at
    // 0.
    for (const auto& [reason, count] : m_refusals)
        out << "pelvanto_refusals_total{reason=\"" << reason << "\"} " << count << "\n";
    out << "# HELP pelvanto_store_errors_total Store operations that failed.\n"
           "# TYPE pelvanto_store_errors_total counter\n"
        << "pelvanto_store_errors_total " << m_storeErrors.load() << "\n";
    out << "# HELP pelvanto_requests_past_deadline_total Requests whose store work ran into their deadline.\n"
           "# TYPE pelvanto_requests_past_deadline_total counter\n"
        << "pelvanto_requests_past_deadline_total " << m_pastDeadline.load() << "\n";
    out << "# HELP pelvanto_deliveries_unknown_outcome_total Deliveries whose commit was not confirmed; "
           "their shops count as delivered and were not sent.\n"
           "# TYPE pelvanto_deliveries_unknown_outcome_total counter\n"
        << "pelvanto_deliveries_unknown_outcome_total " << m_unknownOutcomes.load() << "\n";
    out << "# HELP pelvanto_open_connections Client connections the service holds now.\n"
           "# TYPE pelvanto_open_connections gauge\n"
        << "pelvanto_open_connections " << listeners.openConnections << "\n";
    out << "# HELP pelvanto_queued_requests Requests fully arrived and waiting for a free worker.\n"
           "# TYPE pelvanto_queued_requests gauge\n"
        << "pelvanto_queued_requests " << listeners.queuedRequests << "\n";
    out << "# HELP pelvanto_connections_deadline_cut_total Connections cut because a request missed its "
           "deadline (not whole, answer not taken, handshake unfinished).\n"
           "# TYPE pelvanto_connections_deadline_cut_total counter\n"
        << "pelvanto_connections_deadline_cut_total " << listeners.deadlineCuts << "\n";
    out << "# HELP pelvanto_connections_evicted_total Waiting connections closed to make room for new "
           "ones.\n"
           "# TYPE pelvanto_connections_evicted_total counter\n"
        << "pelvanto_connections_evicted_total " << listeners.evictions << "\n";
    out << "# HELP pelvanto_forwarded_clients_total Requests whose client address a trusted balancer gave, "
           "by how.\n"
           "# TYPE pelvanto_forwarded_clients_total counter\n"
        << "pelvanto_forwarded_clients_total{by=\"proxy_protocol\"} " << m_byProxyProtocol.load() << "\n"
        << "pelvanto_forwarded_clients_total{by=\"x_forwarded_for\"} " << m_byForwardedFor.load() << "\n";
    return out.str();
}

} // namespace pelvanto::shopservice
