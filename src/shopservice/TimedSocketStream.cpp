/*
 * Moves bytes over a connected socket without ever blocking in recv or send: each call tries the
 * transfer first and sleeps in poll only when the socket has nothing to give or no room. The read
 * deadline is fixed at construction, the write deadline at the first write, and later calls share
 * them, so progress never extends either. The socket is not closed here.
 */
#include "shopservice/TimedSocketStream.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

namespace pelvanto::shopservice {
namespace {

void AddressText(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port)
{
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

} // namespace

TimedSocketStream::TimedSocketStream(int socket, Clock::duration timeout)
    : m_socket(socket), m_timeout(timeout), m_readDeadline(Clock::now() + timeout)
{
}

bool TimedSocketStream::waitFor(short events, Clock::time_point deadline) const
{
    for (;;) {
        // Recomputed each round, so an interrupted poll doesn't restart the wait. Rounded down:
        // with 0.9 ms left this gives 0 and the wait ends, and poll never gets a negative
        // time-out, which would mean forever.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{m_socket, events, 0};
        const int r = ::poll(&p, 1, int(left.count()));
        // A hang-up or error counts as ready, so that the following recv or send reports it.
        if (r > 0)
            return (p.revents & (events | POLLHUP | POLLERR)) != 0;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

bool TimedSocketStream::is_readable() const
{
    return waitFor(POLLIN, m_readDeadline);
}

bool TimedSocketStream::is_writable() const
{
    // Before the first write there is no write deadline yet, so a full timeout from now is used.
    return waitFor(POLLOUT, m_writing ? m_writeDeadline : Clock::now() + m_timeout);
}

ssize_t TimedSocketStream::read(char* ptr, size_t size)
{
    for (;;) {
        const ssize_t got = ::recv(m_socket, ptr, size, MSG_DONTWAIT);
        // 0 means the peer has finished sending.
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !is_readable())
            return -1;
    }
}

ssize_t TimedSocketStream::write(const char* ptr, size_t size)
{
    if (!m_writing) {
        m_writing = true;
        m_writeDeadline = Clock::now() + m_timeout;
    }
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would end the
        // process. Fewer bytes than size may be taken.
        const ssize_t sent = ::send(m_socket, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0)
            return sent;
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(POLLOUT, m_writeDeadline))
            return -1;
    }
}

void TimedSocketStream::get_remote_ip_and_port(std::string& ip, int& port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        AddressText(address, length, ip, port);
}

void TimedSocketStream::get_local_ip_and_port(std::string& ip, int& port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        AddressText(address, length, ip, port);
}

socket_t TimedSocketStream::socket() const
{
    return m_socket;
}

} // namespace pelvanto::shopservice
