#pragma once

#include "shopservice/net/ConnectionLoop.h"
#include "shopservice/net/ConnectionRate.h"
#include "shopservice/net/TlsSession.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace pelvanto::shopservice {

class GatedPool;

// One listening socket of the service with its routes (httplib's), its worker threads and its
// ConnectionLoop. Workers only ever serve requests that have fully arrived, from memory, and
// write their answers to memory: the loop does every read and write on the sockets. So however
// clients behave, a worker is busy only for as long as the service itself needs.
class HttpListener final : public httplib::Server
{
public:
    struct Options
    {
        int threads = 64;
        std::chrono::seconds requestTimeout{10};
        std::chrono::seconds idleTimeout{2};
        int keepAliveRequests = 100;
        // Connections this listener may hold at once (open descriptors); past it, newcomers wait
        // in the kernel's backlog.
        std::size_t budget = 1024;
        // Every connection speaks TLS with the certificate in force when it comes; null for plain
        // HTTP.
        std::shared_ptr<const TlsCredentials> tls;
        // The listener's own notices (accept errors it rides out); may be empty.
        std::function<void(const std::string&)> notice;
        // New connections one source (not loopback) may open per second (ConnectionRate); 0: no
        // bound.
        int connectionsPerSourcePerSecond = 0;
        // A connection turned away by that bound (its source); may be empty.
        std::function<void(const std::string&)> turnedAway;
        // Load balancers whose word on the client's address is taken (PROXY header,
        // X-Forwarded-For); their own connections are not bounded.
        TrustedProxies trustedProxies;
        // Requests (by path) that never wait on the store, such as the health check: any worker
        // serves them, and they go first. The others are served by all workers but an eighth (at
        // least one), so a store that holds every request it is given leaves workers for these.
        // Empty: every worker serves every request, in arrival order.
        std::function<bool(std::string_view path)> reserved;
    };

    // What the serving thread knows of the request it serves, for the handlers and the log.
    struct RequestContext
    {
        // When the request had fully arrived: its time in the service, the wait for a worker
        // included, runs from here.
        std::chrono::steady_clock::time_point start;
        std::string note;   // why the request was refused or limited, for the access log
        bool close = false; // close the connection after this answer
        // When the request's work must end for its answer to be out by the connection's request
        // deadline (the request timeout from its first byte, or from the accept for a
        // connection's first request). The store work of every request ends by then
        // (StoreDeadline).
        std::chrono::steady_clock::time_point deadline;
        // How the client's address (the request's remote_addr) was learnt.
        enum class Forwarded
        {
            No,            // the peer's own
            ProxyProtocol, // from a trusted peer's PROXY header
            ForwardedFor,  // from X-Forwarded-For, appended by trusted proxies
        } forwarded = Forwarded::No;
    };
    // The request served on the calling thread (a request is served start to end on one thread).
    static RequestContext& Current();

    // refused: a request the loop answered itself (a body too large, in chunks, badly framed).
    HttpListener(Options options, ConnectionLoop::Refused refused);
    ~HttpListener() override;

    // Binds host:port (port 0: a free one), alone: an address another socket listens on is
    // refused, whatever options that socket has. The port, or -1 (bindError() says why).
    int bindTo(const std::string& host, int port);
    const std::string& bindError() const { return m_bindError; }
    // Accepts connections until stop(); the requests in flight are answered before it returns.
    // False when the listening socket failed on its own (failure says how): the listener is
    // gone, and the service must not go on as if it served. Errors that pass (a full descriptor
    // table, no buffers, a connection reset before it was taken) are ridden out: those of the
    // system's resources with a growing pause, at most a second, those of one connection at once.
    bool serve(std::string& failure);
    // From any thread, before or while serve() runs: serve() returns.
    void stop();
    // Whether the listener takes connections: from bindTo() on, but not while it pauses after an
    // accept error, nor once serve() has ended.
    bool accepting() const { return m_accepting; }
    // host:port as bound, for notices and /healthz.
    const std::string& address() const { return m_address; }
    // Connections held now.
    std::size_t connections() const;
    // Requests that have fully arrived and wait for a free worker, now.
    std::size_t queued() const { return m_queued.load(); }
    // Connections cut by their request's deadline, and waiting connections evicted to make room,
    // so far (ConnectionLoop's).
    std::uint64_t deadlineCuts() const { return m_loop.deadlineCuts(); }
    std::uint64_t evictions() const { return m_loop.evictions(); }
    bool overTls() const { return m_options.tls != nullptr; }

private:
    bool process_and_close_socket(socket_t socket) override;
    bool stopping() const { return m_stop; }
    void serve(Connection* connection);

    const Options m_options;
    std::string m_address;
    std::string m_bindError;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_accepting{false};
    std::atomic<std::size_t> m_queued{0};
    int m_wake = -1; // eventfd: stop() wakes the accepting thread
    ConnectionRate m_rate; // the accepting thread's, and the loop's for proxied clients
    ConnectionLoop m_loop;
    std::mutex m_poolMutex;
    GatedPool* m_pool = nullptr; // owned by the server loop while it runs
    friend class GatedPool;
};

} // namespace pelvanto::shopservice
