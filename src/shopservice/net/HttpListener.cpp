#include "shopservice/net/HttpListener.h"

#include "shopservice/net/ClientSource.h"
#include "shopservice/base/StoreDeadline.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace pelvanto::shopservice {
namespace {

thread_local HttpListener::RequestContext Context;

// The longest answer body the service writes (its largest, a back-office page or a fetch of 100
// shops with long texts, is a few hundred kilobytes). A handler that makes more gets a 500 instead:
// an answer is held in memory until the peer takes it, so its size bounds what each connection
// can cost.
constexpr std::size_t AnswerBodyLimit = 1024 * 1024;
// A request's work ends this long before its deadline, so that its answer (a 503 when the store
// did not answer in time) is out by then.
constexpr std::chrono::milliseconds AnswerMargin{200};
// What an answer may hold beyond its body: the status line and headers.
constexpr std::size_t AnswerHeadSlack = 64 * 1024;

bool SameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether a header line (without its line end) names a byte range: "Range" or "If-Range".
bool RangeLine(std::string_view line)
{
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    return SameName(name, "Range") || SameName(name, "If-Range");
}

// The request without its Range and If-Range headers; empty when it has none. The service never
// answers with part of a body: the HTTP layer would serve any list of ranges, each a copy of the
// body, so that one small request multiplied any answer. Without them every answer is whole.
std::string WithoutRanges(std::string_view request)
{
    const auto crlf = request.find("\r\n\r\n");
    const auto lf = request.find("\n\n");
    const std::size_t headEnd = crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)
                                    ? crlf + 4
                                    : (lf != std::string_view::npos ? lf + 2 : request.size());
    bool found = false;
    for (std::size_t at = request.find('\n'); at != std::string_view::npos && at + 1 < headEnd;
         at = request.find('\n', at + 1)) {
        const std::size_t end = request.find('\n', at + 1);
        if (RangeLine(request.substr(at + 1, std::min(end, headEnd) - at - 1))) {
            found = true;
            break;
        }
    }
    if (!found)
        return {};
    std::string kept;
    kept.reserve(request.size());
    std::size_t at = 0;
    bool dropping = false;
    while (at < headEnd) {
        const std::size_t end = std::min(request.find('\n', at), headEnd - 1) + 1;
        const std::string_view line = request.substr(at, end - at);
        // A folded line continues the header before it: it goes with it.
        const bool continuation = at > 0 && !line.empty() && (line.front() == ' ' || line.front() == '\t');
        if (!continuation)
            dropping = at > 0 && RangeLine(line.substr(0, line.find_last_not_of("\r\n") + 1));
        if (!dropping)
            kept.append(line);
        at = end;
    }
    kept.append(request.substr(headEnd));
    return kept;
}

// accept() errors that concern one connection only (it was reset or unreachable before it was
// taken, or a firewall refused it): the next one is taken at once.
bool ConnectionError(int error)
{
    switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

// The source a peer counts for in the connection bound; empty for loopback peers (this machine:
// a local proxy, the operator), which are never bounded.
std::string BoundedSource(const sockaddr_storage& peer)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
        if ((ntohl(v4.s_addr) >> 24) == 127)
            return {};
        ::inet_ntop(AF_INET, &v4, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127))
            return {};
        ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    } else {
        return {};
    }
    return SourceOf(text);
}

// The same for a client's address as text (one a PROXY header named).
std::string BoundedSource(const std::string& address)
{
    sockaddr_storage peer{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(peer);
    if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1)
        peer.ss_family = AF_INET;
    else if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1)
        peer.ss_family = AF_INET6;
    return BoundedSource(peer);
}

// Every X-Forwarded-For value of a request head, in order, joined by commas; empty without one.
std::string ForwardedFor(std::string_view request)
{
    std::string joined;
    const auto crlf = request.find("\r\n\r\n");
    const auto lf = request.find("\n\n");
    const std::size_t headEnd = crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)
                                    ? crlf
                                    : std::min(lf, request.size());
    for (std::size_t at = request.find('\n'); at != std::string_view::npos && at < headEnd;
         at = request.find('\n', at + 1)) {
        std::string_view line =
            request.substr(at + 1, std::min(request.find('\n', at + 1), headEnd) - at - 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
        if (!SameName(name, "X-Forwarded-For"))
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        if (!joined.empty())
            joined += ',';
        joined.append(value);
    }
    return joined;
}

// accept() errors of the system's resources, which pass as connections close.
bool ResourceError(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// One request's bytes, as the connection loop framed them, and its answer, both in memory.
class RequestStream final : public httplib::Stream
{
public:
    RequestStream(const Connection& c, std::string_view request, std::string client)
        : m_connection(c), m_request(request), m_client(std::move(client))
    {
    }

    bool is_readable() const override { return m_at < m_request.size(); }
    bool is_writable() const override { return !m_overflow; }
    ssize_t read(char* ptr, size_t size) override
    {
        const std::size_t n = std::min(size, m_request.size() - m_at);
        m_request.copy(ptr, n, m_at);
        m_at += n;
        return ssize_t(n);
    }
    ssize_t write(const char* ptr, size_t size) override
    {
        // Past the bound nothing more is held: the answer is dropped and the connection closed.
        if (m_overflow || m_answer.size() + size > AnswerBodyLimit + AnswerHeadSlack) {
            m_overflow = true;
            m_answer.clear();
            m_answer.shrink_to_fit();
            return -1;
        }
        m_answer.append(ptr, size);
        return ssize_t(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        // The client as resolved: every handler, bound and log line sees the same one.
        ip = m_client;
        port = m_client == m_connection.peerAddress ? m_connection.peerPort : 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        ip.clear();
        port = 0;
    }
    socket_t socket() const override { return m_connection.socket; }
    std::string& answer() { return m_answer; }
    bool overflowed() const { return m_overflow; }

private:
    const Connection& m_connection;
    std::string_view m_request;
    std::string m_client;
    std::size_t m_at = 0;
    std::string m_answer;
    bool m_overflow = false;
};

// The worker threads, in two lanes. Requests that never wait on the store (the listener's
// Options::reserved) are taken first and by any worker; the others by at most `general` workers at
// once, so that however long the store keeps them, the rest of the workers still answer the
// reserved requests. A request waiting for its lane holds no thread. Shutting down runs what is
// queued, then joins.
class WorkerLanes
{
public:
    WorkerLanes(std::size_t threads, std::size_t general) : m_general(std::max<std::size_t>(general, 1))
    {
        for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
            m_threads.emplace_back([this] { work(); });
    }
    void enqueue(std::function<void()> job, bool reserved)
    {
        {
            std::lock_guard lock(m_mutex);
            (reserved ? m_reserved : m_other).push_back(std::move(job));
        }
        m_ready.notify_all();
    }
    void shutdown()
    {
        {
            std::lock_guard lock(m_mutex);
            m_end = true;
        }
        m_ready.notify_all();
        for (auto& t : m_threads)
            t.join();
        m_threads.clear();
    }

private:
    void work()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_ready.wait(lock, [this] {
                return !m_reserved.empty() || (!m_other.empty() && m_busy < m_general) ||
                       (m_end && m_other.empty());
            });
            if (m_reserved.empty() && m_other.empty())
                return;
            const bool reserved = !m_reserved.empty();
            std::deque<std::function<void()>>& lane = reserved ? m_reserved : m_other;
            std::function<void()> job = std::move(lane.front());
            lane.pop_front();
            if (!reserved)
                ++m_busy;
            lock.unlock();
            job();
            lock.lock();
            if (!reserved) {
                --m_busy;
                m_ready.notify_all();
            }
        }
    }

    const std::size_t m_general;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_reserved;
    std::deque<std::function<void()>> m_other;
    std::size_t m_busy = 0; // workers serving other requests
    bool m_end = false;
    std::vector<std::thread> m_threads;
};

// The path of a framed request's request line ("GET /healthz?x HTTP/1.1" gives "/healthz").
std::string_view RequestPath(std::string_view request)
{
    const auto space = request.find(' ');
    if (space == std::string_view::npos)
        return {};
    const auto end = request.find_first_of(" ?\r\n", space + 1);
    return request.substr(space + 1,
                          end == std::string_view::npos ? std::string_view::npos : end - space - 1);
}

} // namespace

// The worker threads, and the listener's share of the descriptors. The listener hands each new
// connection to the loop only while fewer than budget connections are held; past it the listener
// waits and newcomers stay in the kernel's backlog. Without that, the listener accepts until the
// process has no descriptor left whenever clients come faster than they are served, and then the
// store cannot open a database connection or a file.
class GatedPool final : public httplib::TaskQueue
{
public:
    GatedPool(HttpListener& listener, std::size_t threads, std::size_t general)
        : m_listener(listener), m_pool(threads, general)
    {
    }

    // From the listening thread with a new connection: runs at once, once there is room.
    void enqueue(std::function<void()> fn) override
    {
        {
            std::unique_lock lock(m_mutex);
            // Closings do not signal here; they are seen on the next look.
            while (m_listener.m_loop.connections() >= m_listener.m_options.budget && !m_closing &&
                   !m_listener.stopping())
                m_changed.wait_for(lock, std::chrono::milliseconds(10));
        }
        fn();
    }
    // From the loop: a request to serve; reserved when it never waits on the store.
    void run(std::function<void()> job, bool reserved) { m_pool.enqueue(std::move(job), reserved); }
    // Waiting connections close; requests being served are answered and their answers written.
    void shutdown() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        m_changed.notify_all();
        m_listener.m_loop.beginStop();
        m_pool.shutdown();
        m_listener.m_loop.finish();
        std::lock_guard lock(m_listener.m_poolMutex);
        m_listener.m_pool = nullptr;
    }

private:
    HttpListener& m_listener;
    WorkerLanes m_pool;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closing = false;
};

HttpListener::RequestContext& HttpListener::Current()
{
    return Context;
}

HttpListener::HttpListener(Options options, ConnectionLoop::Refused refused)
    : m_options(options), m_rate(options.connectionsPerSourcePerSecond), m_loop(
                              [&] {
                                  ConnectionLoop::Limits limits;
                                  // Waiting connections may hold two thirds of the budget, so that past that
                                  // a newcomer takes the place of the longest-waiting connection rather than
                                  // wait.
                                  limits.capacity = std::max<std::size_t>(options.budget * 2 / 3, 1);
                                  limits.requestTimeout = options.requestTimeout;
                                  limits.idleTimeout = options.idleTimeout;
                                  limits.trusted = options.trustedProxies;
                                  if (options.connectionsPerSourcePerSecond > 0)
                                      limits.admit = [this](const std::string& client) {
                                          const std::string source = BoundedSource(client);
                                          if (source.empty() || m_rate.allow(source))
                                              return true;
                                          if (m_options.turnedAway)
                                              m_options.turnedAway(source);
                                          return false;
                                      };
                                  return limits;
                              }(),
                              options.tls,
                              [this](Connection* c) {
                                  std::lock_guard lock(m_poolMutex);
                                  if (m_pool) {
                                      const bool reserved =
                                          m_options.reserved &&
                                          m_options.reserved(RequestPath(std::string_view(c->input.data(), c->requestLength)));
                                      ++m_queued;
                                      m_pool->run([this, c] { serve(c); }, reserved);
                                  } else {
                                      c->closeAfterWrite = true;
                                      m_loop.answered(c);
                                  }
                              },
                              std::move(refused))
{
    new_task_queue = [this]() -> httplib::TaskQueue* {
        // A few workers are kept from the other requests: at least one, an eighth of them.
        const int threads = std::max(m_options.threads, 1);
        const int kept = m_options.reserved ? std::clamp(threads / 8, 1, std::max(threads - 1, 1)) : 0;
        auto* pool = new GatedPool(*this, std::size_t(threads), std::size_t(std::max(threads - kept, 1)));
        {
            std::lock_guard lock(m_poolMutex);
            m_pool = pool;
        }
        m_loop.start();
        return pool;
    };
    // An answer too large to hold is replaced before it is written (and logged as what it is).
    set_post_routing_handler([](const httplib::Request& q, httplib::Response& r) {
        // The HTTP layer would tell a HEAD that byte ranges are served; they are not.
        if (q.method == "HEAD") {
            r.headers.erase("Accept-Ranges");
            r.set_header("Accept-Ranges", "none");
        }
        if (r.body.size() <= AnswerBodyLimit)
            return;
        Context.note = "answer too large";
        Context.close = true;
        r.status = 500;
        r.headers.erase("Content-Type");
        r.set_content("", "text/plain");
    });
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The library's default adds SO_REUSEPORT, with which a second instance binds the same port
    // without a word and takes a share of the connections (each with its own SQLite history).
    // SO_REUSEADDR alone only lets a restart bind while old connections linger in TIME_WAIT.
    set_socket_options([](socket_t socket) {
        const int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    set_keep_alive_max_count(std::size_t(options.keepAliveRequests));
    set_keep_alive_timeout(options.idleTimeout.count());
}

HttpListener::~HttpListener()
{
    if (m_wake >= 0)
        ::close(m_wake);
    if (svr_sock_ != INVALID_SOCKET)
        ::close(svr_sock_.exchange(INVALID_SOCKET));
}

int HttpListener::bindTo(const std::string& host, int port)
{
    errno = 0;
    const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        m_bindError = errno != 0 ? std::strerror(errno) : "no such address";
        return -1;
    }
    // A listen backlog that holds a burst of new connections: the library's own of 5 drops the
    // rest, and a dropped connection attempt is retried only after a second.
    ::listen(svr_sock_, SOMAXCONN);
    // Non-blocking: a connection gone between poll() and accept() must not hold the thread.
    ::fcntl(svr_sock_, F_SETFL, ::fcntl(svr_sock_, F_GETFL) | O_NONBLOCK);
    m_address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(bound);
    // From here the kernel takes connections into the backlog, and serve() takes them from there.
    m_accepting = true;
    return bound;
}

bool HttpListener::serve(std::string& failure)
{
    if (m_wake < 0 || svr_sock_ == INVALID_SOCKET) {
        failure = "cannot serve " + m_address + ": " + (m_wake < 0 ? std::strerror(errno) : "not bound");
        return false;
    }
    std::unique_ptr<httplib::TaskQueue> pool(new_task_queue());
    auto notice = [this](const std::string& text) {
        if (m_options.notice)
            m_options.notice(text);
    };
    bool ok = true;
    std::chrono::milliseconds pause{0};
    while (!m_stop) {
        pollfd watched[2] = {{svr_sock_, POLLIN, 0}, {m_wake, POLLIN, 0}};
        // While it pauses after a resource error, only a stop request wakes it.
        const int ready = ::poll(pause.count() > 0 ? watched + 1 : watched, pause.count() > 0 ? 1 : 2,
                                 pause.count() > 0 ? int(pause.count()) : -1);
        if (m_stop)
            break;
        if (ready < 0 && errno != EINTR && errno != ENOMEM) {
            failure = "waiting for connections on " + m_address + " failed: " + std::strerror(errno);
            ok = false;
            break;
        }
        if (pause.count() == 0 && (ready <= 0 || watched[0].revents == 0))
            continue;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int socket = ::accept4(svr_sock_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        const int error = errno;
        if (socket >= 0 && m_options.connectionsPerSourcePerSecond > 0) {
            // A trusted proxy's connections carry many clients: those a PROXY header names are
            // bounded once it is read, and the proxy itself never.
            std::string source = BoundedSource(peer);
            if (!source.empty() && !m_options.trustedProxies.empty()) {
                char text[INET6_ADDRSTRLEN] = {};
                if (peer.ss_family == AF_INET)
                    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text,
                                sizeof text);
                else
                    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text,
                                sizeof text);
                if (m_options.trustedProxies.contains(text))
                    source.clear();
            }
            if (!source.empty() && !m_rate.allow(source)) {
                // Turned away at once, with a reset: nothing is read, no handshake is made.
                ConnectionLoop::Abort(socket);
                if (m_options.turnedAway)
                    m_options.turnedAway(source);
                continue;
            }
        }
        if (socket >= 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINTR ||
            ConnectionError(error)) {
            if (pause.count() > 0)
                notice("pelvanto-service: accepting on " + m_address + " again");
            pause = std::chrono::milliseconds(0);
            m_accepting = true;
            if (socket >= 0)
                pool->enqueue([this, socket] { process_and_close_socket(socket); });
            continue;
        }
        if (ResourceError(error)) {
            if (pause.count() == 0)
                notice("pelvanto-service: accept on " + m_address + " failed: " + std::strerror(error) +
                       "; retrying");
            pause = std::min(std::max(pause * 2, std::chrono::milliseconds(10)), std::chrono::milliseconds(1000));
            m_accepting = false;
            continue;
        }
        failure = "accept on " + m_address + " failed: " + std::strerror(error);
        ok = false;
        break;
    }
    m_accepting = false;
    m_stop = true;
    // The listening socket closes first: newcomers are refused rather than left in the backlog.
    ::close(svr_sock_.exchange(INVALID_SOCKET));
    pool->shutdown();
    return ok;
}

void HttpListener::stop()
{
    m_stop = true;
    if (m_wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
    }
}

std::size_t HttpListener::connections() const
{
    return m_loop.connections();
}

bool HttpListener::process_and_close_socket(socket_t socket)
{
    m_loop.adopt(socket);
    return true;
}

void HttpListener::serve(Connection* c)
{
    --m_queued;
    Context = RequestContext{c->arrived, {}, false, c->deadline - AnswerMargin};
    // Whatever the handler asks of the store ends by then.
    const StoreDeadline storeDeadline(Context.deadline);
    const std::string_view framed(c->input.data(), c->requestLength);
    const std::string stripped = WithoutRanges(framed);
    std::string client = c->clientAddress;
    if (m_options.trustedProxies.contains(client)) {
        client = ForwardedClient(c->peerAddress, c->proxied ? c->clientAddress : std::string(),
                                 ForwardedFor(framed), m_options.trustedProxies);
    }
    // A client that is itself trusted was named by no balancer (a check, a proxy's own request).
    Context.forwarded = m_options.trustedProxies.contains(client) ? RequestContext::Forwarded::No
                        : client != c->clientAddress              ? RequestContext::Forwarded::ForwardedFor
                        : c->proxied                              ? RequestContext::Forwarded::ProxyProtocol
                                                                  : RequestContext::Forwarded::No;
    RequestStream stream(*c, stripped.empty() ? framed : std::string_view(stripped), std::move(client));
    // Once the server stops, a request that has arrived is still answered, and the connection
    // closed after it.
    const bool last =
        c->served + 1 >= m_options.keepAliveRequests || stopping() || c->peerClosed;
    bool closed = false;
    const bool ok = process_request(stream, last, closed, nullptr);
    c->input.erase(0, c->requestLength);
    c->requestLength = 0;
    ++c->served;
    c->closeAfterWrite =
        stream.overflowed() || !c->queue(stream.answer()) || !ok || closed || last || Context.close;
    // Most answers fit the socket's buffer: they go out here, and the loop only takes the
    // connection back. What the peer does not take now, the loop writes as it does.
    if (!c->flush()) {
        c->output.clear();
        c->sent = 0;
        c->closeAfterWrite = true;
    }
    m_loop.answered(c);
}

} // namespace pelvanto::shopservice
