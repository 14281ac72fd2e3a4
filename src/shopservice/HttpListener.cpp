#include "shopservice/HttpListener.h"

#include <sys/socket.h>

#include <condition_variable>

namespace pelvanto::shopservice {
namespace {

thread_local HttpListener::RequestContext Context;

// One request's bytes, as the connection loop framed them, and its answer, both in memory.
class RequestStream final : public httplib::Stream
{
public:
    explicit RequestStream(const Connection& c) : m_connection(c) {}

    bool is_readable() const override { return m_at < m_connection.requestLength; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override
    {
        const std::size_t n = std::min(size, m_connection.requestLength - m_at);
        m_connection.input.copy(ptr, n, m_at);
        m_at += n;
        return ssize_t(n);
    }
    ssize_t write(const char* ptr, size_t size) override
    {
        m_answer.append(ptr, size);
        return ssize_t(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = m_connection.peerAddress;
        port = m_connection.peerPort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        ip.clear();
        port = 0;
    }
    socket_t socket() const override { return m_connection.socket; }
    std::string& answer() { return m_answer; }

private:
    const Connection& m_connection;
    std::size_t m_at = 0;
    std::string m_answer;
};

} // namespace

// The worker threads, and the listener's share of the descriptors. The listener hands each new
// connection to the loop only while fewer than budget connections are held; past it the listener
// waits and newcomers stay in the kernel's backlog. Without that, the listener accepts until the
// process has no descriptor left whenever clients come faster than they are served, and then the
// store cannot open a database connection or a file.
class GatedPool final : public httplib::TaskQueue
{
public:
    GatedPool(HttpListener& listener, std::size_t threads) : m_listener(listener), m_pool(threads) {}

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
    // From the loop: a request to serve.
    void run(std::function<void()> job) { m_pool.enqueue(std::move(job)); }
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
    httplib::ThreadPool m_pool;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closing = false;
};

HttpListener::RequestContext& HttpListener::Current()
{
    return Context;
}

HttpListener::HttpListener(Options options, ConnectionLoop::Refused refused)
    : m_options(options), m_loop(
                              [&] {
                                  ConnectionLoop::Limits limits;
                                  // Waiting connections may hold two thirds of the budget, so that past that
                                  // a newcomer takes the place of the longest-waiting connection rather than
                                  // wait.
                                  limits.capacity = std::max<std::size_t>(options.budget * 2 / 3, 1);
                                  limits.requestTimeout = options.requestTimeout;
                                  limits.idleTimeout = options.idleTimeout;
                                  return limits;
                              }(),
                              options.tls,
                              [this](Connection* c) {
                                  std::lock_guard lock(m_poolMutex);
                                  if (m_pool) {
                                      m_pool->run([this, c] { serve(c); });
                                  } else {
                                      c->closeAfterWrite = true;
                                      m_loop.answered(c);
                                  }
                              },
                              std::move(refused))
{
    new_task_queue = [this]() -> httplib::TaskQueue* {
        auto* pool = new GatedPool(*this, std::size_t(m_options.threads));
        {
            std::lock_guard lock(m_poolMutex);
            m_pool = pool;
        }
        m_loop.start();
        return pool;
    };
    set_keep_alive_max_count(std::size_t(options.keepAliveRequests));
    set_keep_alive_timeout(options.idleTimeout.count());
}

HttpListener::~HttpListener() = default;

int HttpListener::bindTo(const std::string& host, int port)
{
    const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
    if (bound <= 0)
        return -1;
    // A listen backlog that holds a burst of new connections: the library's own of 5 drops the
    // rest, and a dropped connection attempt is retried only after a second.
    ::listen(svr_sock_, SOMAXCONN);
    return bound;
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
    Context = RequestContext{std::chrono::steady_clock::now(), {}, false};
    RequestStream stream(*c);
    // Once the server stops, a request that has arrived is still answered, and the connection
    // closed after it.
    const bool last =
        c->served + 1 >= m_options.keepAliveRequests || stopping() || c->requestUnfit || c->peerClosed;
    bool closed = false;
    const bool ok = process_request(stream, last, closed, nullptr);
    c->input.erase(0, c->requestLength);
    c->requestLength = 0;
    ++c->served;
    c->closeAfterWrite = !c->queue(stream.answer()) || !ok || closed || last || Context.close;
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
