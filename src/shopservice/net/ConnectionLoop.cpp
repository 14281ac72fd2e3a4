#include "shopservice/net/ConnectionLoop.h"

#include "shopservice/net/ProxyHeader.h"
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
#include <string_view>

namespace pelvanto::shopservice {
namespace {

// The longest the loop sleeps before it looks at the deadlines again.
constexpr int TickMilliseconds = 100;
// Reading stops this far past the largest request: what follows waits in the socket.
constexpr std::size_t ReadSlack = 4096;
// The most a client may send before its handshake is done (a ClientHello is far smaller).
constexpr std::size_t HandshakeLimit = 64 * 1024;

const char* Phrase(int status)
{
    switch (status) {
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    default:
        return "Bad Request";
    }
}

bool SameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

} // namespace

Connection::Connection() = default;
Connection::~Connection() = default;

bool Connection::queue(const std::string& plain)
{
    if (!tls) {
        output.append(plain);
        return true;
    }
    return tls->send(plain, output);
}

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
        const int threads = std::max(1, int(std::thread::hardware_concurrency()) / 2);
        for (int i = 0; i < threads; ++i)
            m_handshakers.emplace_back([this] { handshakeThread(); });
    }
    m_thread = std::thread([this] { loop(); });
    return true;
}

void ConnectionLoop::adopt(int socket)
{
    ++m_count;
    {
        std::lock_guard lock(m_mutex);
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
    m_returned.push_back(connection);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
}

void ConnectionLoop::beginStop()
{
    std::unique_lock lock(m_mutex);
    m_phase = std::max(m_phase, 1);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_stopSeen.wait(lock, [this] { return m_stopAcknowledged; });
}

void ConnectionLoop::finish()
{
    {
        std::lock_guard lock(m_mutex);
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
    if (::epoll_ctl(m_epoll, c.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.socket, &event) == 0)
        c.watched = events;
}

void ConnectionLoop::unwatch(Connection& c)
{
    if (c.watched != 0)
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.socket, nullptr);
    c.watched = 0;
}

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

void ConnectionLoop::readFrom(Connection& c)
{
    const std::size_t cap = m_limits.headLimit + m_limits.bodyLimit + ReadSlack;
    const bool wasEmpty = c.input.empty();
    char buffer[16 * 1024];
    while (c.input.size() < cap) {
        const ssize_t n = ::recv(c.socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            // Less than asked for: the socket is empty for now (epoll says when more comes).
            const bool full = std::size_t(n) == sizeof buffer;
            std::string_view data(buffer, std::size_t(n));
            std::string early;
            if (!c.prefaceRead) {
                c.preface.append(data);
                const Preface preface = readPreface(c);
                if (preface == Preface::Gone)
                    return;
                if (preface == Preface::Waiting) {
                    if (!full)
                        break;
                    continue;
                }
                // What came after the header is the connection's own.
                early.swap(c.preface);
                data = early;
            }
            if (c.tls && !c.tls->established()) {
                // Handshake records: for the handshake threads.
                c.handshakeInput.append(data);
                if (!full || c.handshakeInput.size() > HandshakeLimit)
                    break;
                continue;
            }
            if (c.tls) {
                // Handshake records and alerts go back at once; a broken session ends the connection.
                if (!c.tls->receive(data.data(), data.size(), c.input, c.output) || !c.flush()) {
                    drop(c.socket, true);
                    return;
                }
            } else {
                c.input.append(data);
            }
            if (!full)
                break;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0) {
            drop(c.socket, true);
            return;
        }
        c.peerClosed = true;
        break;
    }
    if (!c.handshakeInput.empty()) {
        if (c.handshakeInput.size() > HandshakeLimit) {
            drop(c.socket, true);
            return;
        }
        handshake(c);
        return;
    }
    if (c.idle && wasEmpty && !c.input.empty()) {
        // The next request has begun: from its first byte it has the request timeout.
        c.idle = false;
        c.deadline = Clock::now() + m_limits.requestTimeout;
    }
    advance(c);
}

ConnectionLoop::Preface ConnectionLoop::readPreface(Connection& c)
{
    const ProxyHeader header = ProxyHeader::Read(c.preface);
    if (header.kind == ProxyHeader::Kind::Incomplete)
        return Preface::Waiting;
    c.prefaceRead = true;
    if (header.kind == ProxyHeader::Kind::None)
        return Preface::Done;
    const bool trusted = m_limits.trusted.contains(c.peerAddress);
    if (!trusted || header.kind == ProxyHeader::Kind::Malformed) {
        const char* reason = trusted ? "bad proxy header" : "proxy header from untrusted peer";
        c.preface.clear();
        if (c.tls) {
            // Nothing can be said before a handshake: the connection ends.
            if (m_refused)
                m_refused(c, 400, reason);
            drop(c.socket, true);
        } else {
            refuse(c, 400, reason);
        }
        return Preface::Gone;
    }
    c.preface.erase(0, header.length);
    // A header naming a trusted address (the proxy's own health check, a proxy before it) names
    // no client of its own.
    if (!header.source.empty() && !m_limits.trusted.contains(header.source)) {
        c.clientAddress = header.source;
        c.proxied = true;
        // The per-source connection bound, which the accept left to this point: only now is the
        // client known.
        if (m_limits.admit && !m_limits.admit(c.clientAddress)) {
            drop(c.socket, true);
            return Preface::Gone;
        }
    }
    return Preface::Done;
}

ConnectionLoop::Frame ConnectionLoop::examine(Connection& c, int& status, const char*& reason) const
{
    const std::string_view in(c.input);
    const auto crlf = in.find("\r\n\r\n");
    const auto lf = in.find("\n\n");
    std::size_t headEnd = std::string_view::npos;
    if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf))
        headEnd = crlf + 4;
    else if (lf != std::string_view::npos)
        headEnd = lf + 2;
    if (headEnd == std::string_view::npos || headEnd > m_limits.headLimit) {
        if (in.size() < m_limits.headLimit)
            return Frame::Incomplete;
        // Too long to be a request of ours: refused whole (a head cut at the bound and served
        // would be a different request), and the connection closes, since nothing after it can
        // be framed.
        const auto lineEnd = in.find('\n');
        if (lineEnd == std::string_view::npos || lineEnd >= m_limits.headLimit) {
            status = 414;
            reason = "request line too long";
        } else {
            status = 431;
            reason = "request head too large";
        }
        return Frame::Refused;
    }
    // The body's length, from the headers. Framing is decided here once, and the worker sees
    // exactly these bytes, so the server's own reading cannot frame the request differently.
    std::size_t bodyLength = 0;
    bool lengthSeen = false;
    std::size_t at = in.find('\n') + 1;
    while (at < headEnd) {
        std::size_t end = in.find('\n', at);
        const std::string_view line = in.substr(at, end - at);
        at = end + 1;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = Trimmed(line.substr(0, colon));
        const std::string_view value = Trimmed(line.substr(colon + 1));
        if (SameName(name, "Transfer-Encoding")) {
            status = 411;
            reason = "body in chunks";
            return Frame::Refused;
        }
        if (!SameName(name, "Content-Length"))
            continue;
        std::size_t length = 0;
        const bool digits = !value.empty() && value.size() <= 15 &&
                            value.find_first_not_of("0123456789") == std::string_view::npos;
        if (digits)
            length = std::size_t(std::strtoull(std::string(value).c_str(), nullptr, 10));
        if (!digits || (lengthSeen && length != bodyLength)) {
            status = 400;
            reason = "bad body length";
            return Frame::Refused;
        }
        lengthSeen = true;
        bodyLength = length;
    }
    if (bodyLength > m_limits.bodyLimit) {
        status = 413;
        reason = "body too large";
        return Frame::Refused;
    }
    if (in.size() < headEnd + bodyLength)
        return Frame::Incomplete;
    c.requestLength = headEnd + bodyLength;
    return Frame::Complete;
}

void ConnectionLoop::refuse(Connection& c, int status, const char* reason)
{
    if (m_refused)
        m_refused(c, status, reason);
    // What the peer has sent already is read and dropped: closing a socket with unread input
    // resets the connection, and the peer could lose the answer before it reads it.
    if (!c.tls) {
        char discard[16 * 1024];
        for (std::size_t dropped = 0; dropped < 1024 * 1024;) {
            const ssize_t n = ::recv(c.socket, discard, sizeof discard, MSG_DONTWAIT);
            if (n <= 0)
                break;
            dropped += std::size_t(n);
        }
    }
    c.input.clear();
    c.queue("HTTP/1.1 " + std::to_string(status) + " " + Phrase(status) +
            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    c.closeAfterWrite = true;
    c.state = Connection::State::Writing;
    advance(c);
}

void ConnectionLoop::advance(Connection& c)
{
    const auto now = Clock::now();
    if (c.state == Connection::State::Writing) {
        if (!c.flush()) {
            drop(c.socket, true);
            return;
        }
        if (!c.flushed()) {
            watch(c, EPOLLOUT);
            return;
        }
        c.output.clear();
        c.sent = 0;
        c.answered = now;
        if (c.closeAfterWrite || m_stopping) {
            drop(c.socket, false);
            return;
        }
        c.state = Connection::State::Reading;
        c.idle = c.input.empty();
        c.deadline = now + (c.idle ? m_limits.idleTimeout : m_limits.requestTimeout);
    }
    if (c.state != Connection::State::Reading)
        return;
    int status = 400;
    const char* reason = "";
    switch (examine(c, status, reason)) {
    case Frame::Complete:
        if (m_stopping) {
            drop(c.socket, false);
            return;
        }
        unwatch(c);
        c.state = Connection::State::Serving;
        // Its time in the service runs from here, also while it waits for a free worker.
        c.arrived = now;
        ++m_lent;
        m_dispatch(&c);
        return;
    case Frame::Refused:
        refuse(c, status, reason);
        return;
    case Frame::Incomplete:
        if (c.peerClosed)
            drop(c.socket, false);
        else // while TLS handshake records wait to go out, also for the socket to take them
            watch(c, EPOLLIN | EPOLLRDHUP | (c.flushed() ? 0u : unsigned(EPOLLOUT)));
        return;
    }
}

void ConnectionLoop::expire(Clock::time_point now)
{
    std::vector<std::pair<int, bool>> expired; // socket, with a reset
    for (auto& [socket, c] : m_connections) {
        if (c->state == Connection::State::Serving || c->state == Connection::State::Handshaking ||
            c->deadline > now)
            continue;
        const bool unsent = Unsent(socket) > 0;
        // A slow link may still be carrying the last answer out: it has the request timeout from
        // the moment the answer was written.
        if (c->idle && unsent && c->deadline < c->answered + m_limits.requestTimeout) {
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
        const int count = ::epoll_wait(m_epoll, events.data(), int(events.size()), TickMilliseconds);
        std::vector<int> adopted;
        std::vector<Connection*> returned;
        std::vector<Connection*> handshaken;
        int phase = 0;
        {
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
            const auto found = m_connections.find(event.data.fd);
            if (found == m_connections.end())
                continue;
            Connection& c = *found->second;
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
        if (now >= nextExpiry) {
            expire(now);
            nextExpiry = now + std::chrono::milliseconds(TickMilliseconds);
        }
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
    const linger reset{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(socket);
}

int ConnectionLoop::Unsent(int socket)
{
    int bytes = 0;
    return ::ioctl(socket, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

} // namespace pelvanto::shopservice
