#include "shopservice/net/ConnectionLoop.h"

#include "shopservice/net/ProxyHeader.h"
#include "shopservice/net/TlsSession.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

// How the loop reads a connection and frames its requests: the bytes that arrive (through TLS
// once its handshake is done), a PROXY header first from a trusted balancer, each request's head
// and body within their bounds, and the refusals of what breaks them.

namespace pelvanto::shopservice {
namespace {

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

} // namespace pelvanto::shopservice
