/*
 * One thread runs epoll over the connections and moves each between reading, handshaking, serving
 * and writing. Other threads hand it work by adding a socket or connection to a list under m_mutex
 * and writing to the m_wake eventfd; each round of the loop swaps those lists out and handles them
 * unlocked. A lent connection stays in m_connections while a worker or handshake thread holds a
 * plain pointer to it, so it must not be erased until it comes back, and m_lent counts those.
 * Stopping goes through m_phase: beginStop() ends new work, then finish() waits for what is lent
 * or still being written.
 */
#include "shopservice/net/ConnectionLoop.h"

#include "shopservice/net/TlsSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace pelvanto::shopservice {
namespace {

// The longest the loop sleeps before it looks at the deadlines again.
constexpr int TickMilliseconds = 100;

} // namespace

Connection::Connection() = default;
Connection::~Connection() = default;

// Only fills output; the bytes leave with a later flush().
bool Connection::queue(const std::string& plain)
{
    if (!tls) {
        output.append(plain);
        return true;
    }
    return tls->send(plain, output);
}

// True does not mean all is out: with 10 bytes queued and 6 taken before the socket is full, sent
// stays at 6 and the result is still true. Callers ask flushed() to tell the two apart.
bool Connection::flush()
{
    while (sent < output.size()) {
        const ssize_t n =
            ::send(socket, output.data() + sent, output.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    return true;
}

ConnectionLoop::ConnectionLoop(Limits limits, std::shared_ptr<const TlsCredentials> tls, Dispatch dispatch,
                               Refused refused)
    : m_limits(limits), m_tls(std::move(tls)), m_dispatch(std::move(dispatch)), m_refused(std::move(refused))
{
}

ConnectionLoop::~ConnectionLoop()
{
    // finish() empties m_handshakers, so after it the join below finds nothing to do. The
    // descriptors are closed last, because the threads write to m_wake until they end.
    if (m_thread.joinable()) {
        beginStop();
        finish();
    }
    {
        std::lock_guard lock(m_handshakeMutex);
        m_handshakersEnd = true;
    }
    m_handshakeReady.notify_all();
    for (auto& t : m_handshakers)
        t.join();
    if (m_epoll >= 0)
        ::close(m_epoll);
    if (m_wake >= 0)
        ::close(m_wake);
}

bool ConnectionLoop::start()
{
    // Once the epoll descriptor exists, another call sets nothing up: it returns true while the
    // thread is joinable, and false after a later step failed or after finish().
    if (m_thread.joinable() || m_epoll >= 0)
        return m_thread.joinable();
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wake < 0)
        return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wake;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) != 0)
        return false;
    if (m_tls) {
        // Half the hardware threads, but at least one: 8 give 4, while 1, or 0 when the number is
        // unknown, gives 1.
        const int threads = std::max(1, int(std::thread::hardware_concurrency()) / 2);
        for (int i = 0; i < threads; ++i)
            m_handshakers.emplace_back([this] { handshakeThread(); });
    }
    m_thread = std::thread([this] { loop(); });
    return true;
}

void ConnectionLoop::adopt(int socket)
{
    // Counted before it is queued, so connections() includes sockets the loop has not taken yet; a
    // refusal below takes the count back.
    ++m_count;
    {
        std::lock_guard lock(m_mutex);
        // The phase is tested under the lock that guards its change, so a socket is either queued
        // before the stop, and then closed by take(), or closed here.
        if (m_phase == 0 && m_thread.joinable()) {
            m_adopted.push_back(socket);
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
            return;
        }
    }
    Close(socket);
    --m_count;
}

void ConnectionLoop::answered(Connection* connection)
{
    std::lock_guard lock(m_mutex);
    // From here the connection is the loop's again, which may destroy it as soon as the lock is
    // released: the worker must not touch it after this call.
    m_returned.push_back(connection);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
}

void ConnectionLoop::beginStop()
{
    std::unique_lock lock(m_mutex);
    // The maximum keeps a late call from turning phase 2 back into 1.
    m_phase = std::max(m_phase, 1);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
    // On the loop's own thread the wait would never end, since that thread is the one to
    // acknowledge the stop.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_stopSeen.wait(lock, [this] { return m_stopAcknowledged; });
}

void ConnectionLoop::finish()
{
    {
        std::lock_guard lock(m_mutex);
        // The loop treats any phase from 1 up as stopping, so this also works without an earlier
        // beginStop().
        m_phase = 2;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
    }
    if (m_thread.joinable())
        m_thread.join();
    // Every handshake has come back by now (the loop waits for all it lent).
    {
        std::lock_guard lock(m_handshakeMutex);
        m_handshakersEnd = true;
    }
    m_handshakeReady.notify_all();
    for (auto& t : m_handshakers)
        t.join();
    m_handshakers.clear();
}

void ConnectionLoop::handshake(Connection& c)
{
    // Epoll would go on reporting unread input while another thread uses the connection, so it is
    // taken out first.
    unwatch(c);
    c.state = Connection::State::Handshaking;
    ++m_lent;
    {
        std::lock_guard lock(m_handshakeMutex);
        m_handshakes.push_back(&c);
    }
    m_handshakeReady.notify_one();
}

void ConnectionLoop::handshakeThread()
{
    for (;;) {
        Connection* c = nullptr;
        {
            std::unique_lock lock(m_handshakeMutex);
            m_handshakeReady.wait(lock, [this] { return m_handshakersEnd || !m_handshakes.empty(); });
            // The end flag alone does not end the thread: handshakes still queued are run first,
            // so that each comes back to the loop.
            if (m_handshakes.empty())
                return;
            c = m_handshakes.front();
            m_handshakes.pop_front();
        }
        // The records go through the session here; whatever it answers (the server's flight, an
        // alert) goes out at once, and any plaintext after the handshake waits in input.
        c->handshakeFailed = !c->tls->receive(c->handshakeInput.data(), c->handshakeInput.size(), c->input,
                                              c->output) ||
                             !c->flush();
        // readFrom() takes a non-empty handshakeInput as new records and would send the connection
        // to a handshake thread again.
        c->handshakeInput.clear();
        std::lock_guard lock(m_mutex);
        m_handshaken.push_back(c);
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
    }
}

void ConnectionLoop::take(int socket)
{
    if (m_stopping) {
        Close(socket);
        --m_count;
        return;
    }
    const int flags = ::fcntl(socket, F_GETFL);
    ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    auto c = std::make_unique<Connection>();
    c->socket = socket;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    // The numeric flags avoid any name lookup, which would hold up every connection. On failure
    // the address stays empty and the port 0.
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        ::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        c->peerAddress = host;
        c->peerPort = std::atoi(service);
    }
    c->clientAddress = c->peerAddress;
    if (m_tls)
        c->tls = std::make_unique<TlsSession>(m_tls->current());
    // A new connection's first request, the TLS handshake included, is timed from the accept.
    c->deadline = Clock::now() + m_limits.requestTimeout;
    Connection& added = *m_connections.emplace(socket, std::move(c)).first->second;
    watch(added, EPOLLIN | EPOLLRDHUP);
    // Most clients send their request with the connection: it goes to a worker at once.
    readFrom(added);
    // The new connection may already be dropped or lent, so its reference is not used from here
    // on. Lent connections do not count against capacity: 1100 held with 80 lent leaves 1020
    // waiting, which fits in 1024.
    if (m_connections.size() - m_lent > m_limits.capacity)
        makeRoom();
}

void ConnectionLoop::watch(Connection& c, unsigned events)
{
    if (c.watched == events)
        return;
    epoll_event event{};
    event.events = events;
    event.data.fd = c.socket;
    // The set is recorded only on success, so after a failure the next call tries again.
    if (::epoll_ctl(m_epoll, c.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.socket, &event) == 0)
        c.watched = events;
}

void ConnectionLoop::unwatch(Connection& c)
{
    if (c.watched != 0)
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.socket, nullptr);
    c.watched = 0;
}

// Destroys the Connection, so a caller holding a reference must not use it afterwards. A socket no
// longer in the map is ignored.
void ConnectionLoop::drop(int socket, bool reset)
{
    const auto found = m_connections.find(socket);
    if (found == m_connections.end())
        return;
    unwatch(*found->second);
    if (reset)
        Abort(socket);
    else
        Close(socket);
    m_connections.erase(found);
    --m_count;
}

void ConnectionLoop::makeRoom()
{
    Connection* first = nullptr;
    for (auto& [socket, c] : m_connections) {
        if (c->state != Connection::State::Serving && c->state != Connection::State::Handshaking &&
            (!first || c->deadline < first->deadline))
            first = c.get();
    }
    if (!first)
        return;
    // Copied because readFrom() may destroy the connection; the map is then asked again by
    // descriptor. If it is gone or no longer Reading, this call cuts nothing else.
    const int socket = first->socket;
    if (first->state == Connection::State::Reading) {
        // Its request may have arrived since the loop last looked: then it is served, not cut.
        readFrom(*first);
        const auto found = m_connections.find(socket);
        if (found == m_connections.end() || found->second->state != Connection::State::Reading)
            return;
        first = found->second.get();
    }
    ++m_evictions;
    drop(socket, !first->flushed() || Unsent(socket) > 0);
}

void ConnectionLoop::expire(Clock::time_point now)
{
    // Collected first, since drop() erases from the map being walked.
    std::vector<std::pair<int, bool>> expired; // socket, with a reset
    for (auto& [socket, c] : m_connections) {
        if (c->state == Connection::State::Serving || c->state == Connection::State::Handshaking ||
            c->deadline > now)
            continue;
        const bool unsent = Unsent(socket) > 0;
        // A slow link may still be carrying the last answer out: it has the request timeout from
        // the moment the answer was written.
        if (c->idle && unsent && c->deadline < c->answered + m_limits.requestTimeout) {
            // With the default limits, an answer written at 0 s and still unacknowledged at 2 s
            // moves the deadline to 10 s. At 10 s the condition no longer holds, and the
            // connection is reset and counted as a cut.
            c->deadline = c->answered + m_limits.requestTimeout;
            continue;
        }
        expired.emplace_back(socket, unsent || !c->flushed());
        if (!c->idle || unsent)
            ++m_deadlineCuts;
    }
    for (const auto& [socket, reset] : expired)
        drop(socket, reset);
}

void ConnectionLoop::loop()
{
    std::vector<epoll_event> events(256);
    auto nextExpiry = Clock::now();
    for (;;) {
        // The timeout lets deadlines be checked when no socket has anything to report. On an error
        // count is negative and the event loop below is skipped.
        const int count = ::epoll_wait(m_epoll, events.data(), int(events.size()), TickMilliseconds);
        std::vector<int> adopted;
        std::vector<Connection*> returned;
        std::vector<Connection*> handshaken;
        int phase = 0;
        {
            // The lock covers only the swaps: what follows may dispatch to a worker, whose
            // answered() needs the same mutex.
            std::lock_guard lock(m_mutex);
            adopted.swap(m_adopted);
            returned.swap(m_returned);
            handshaken.swap(m_handshaken);
            phase = m_phase;
        }
        if (phase >= 1 && !m_stopping) {
            // Stopping: connections still waiting for a request are closed; those with a worker
            // or an answer on its way finish.
            m_stopping = true;
            std::vector<int> reading;
            for (const auto& [socket, c] : m_connections) {
                if (c->state == Connection::State::Reading)
                    reading.push_back(socket);
            }
            for (const int socket : reading)
                drop(socket, false);
            // Acknowledged only after m_stopping is set and the waiting connections are closed, so
            // nothing is dispatched once beginStop() returns from its wait.
            std::lock_guard lock(m_mutex);
            m_stopAcknowledged = true;
            m_stopSeen.notify_all();
        }
        for (Connection* c : handshaken) {
            --m_lent;
            if (c->handshakeFailed || m_stopping) {
                drop(c->socket, c->handshakeFailed);
                continue;
            }
            c->state = Connection::State::Reading;
            // More may have come meanwhile: epoll reports it once the socket is watched again.
            advance(*c);
        }
        for (Connection* c : returned) {
            --m_lent;
            c->state = Connection::State::Writing;
            if (c->peerClosed || m_stopping)
                c->closeAfterWrite = true;
            advance(*c);
        }
        for (int i = 0; i < count; ++i) {
            const epoll_event& event = events[std::size_t(i)];
            if (event.data.fd == m_wake) {
                std::uint64_t value = 0;
                [[maybe_unused]] const auto got = ::read(m_wake, &value, sizeof value);
                continue;
            }
            // An earlier step of this round may have dropped the connection this event was
            // reported for.
            const auto found = m_connections.find(event.data.fd);
            if (found == m_connections.end())
                continue;
            Connection& c = *found->second;
            // While Reading, EPOLLOUT is asked for only when TLS records are still waiting in
            // output. They go out here, and reading then goes on as usual.
            if (c.state == Connection::State::Reading && (event.events & EPOLLOUT) && !c.flush()) {
                drop(c.socket, true);
                continue;
            }
            if (c.state == Connection::State::Reading)
                readFrom(c);
            else if (c.state == Connection::State::Writing)
                advance(c);
        }
        // Newcomers after the events: a connection whose request is in is served before it could
        // be cut to make room.
        for (const int socket : adopted)
            take(socket);
        const auto now = Clock::now();
        // expire() walks every connection, so a busy loop runs it once per tick, not once per
        // round.
        if (now >= nextExpiry) {
            expire(now);
            nextExpiry = now + std::chrono::milliseconds(TickMilliseconds);
        }
        // Phase 2 was read together with the last adopted sockets, so no more can be queued, and
        // with nothing lent no other thread still points into the map.
        if (phase == 2 && m_lent == 0 && m_connections.empty())
            return;
    }
}

void ConnectionLoop::Close(int socket)
{
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

void ConnectionLoop::Abort(int socket)
{
    // Lingering switched on with a time of zero makes close() discard unsent data and reset the
    // connection.
    const linger reset{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(socket);
}

int ConnectionLoop::Unsent(int socket)
{
    int bytes = 0;
    // A failed query counts as nothing unsent, which leads callers to an ordinary close unless
    // output is still pending.
    return ::ioctl(socket, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

} // namespace pelvanto::shopservice
