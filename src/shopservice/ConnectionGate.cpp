/*
 * Holds connections that have no complete request head yet on a single epoll thread, so that
 * waiting clients do not each occupy a thread. park() hands a socket over; loop() peeks at its
 * bytes without consuming them, and passes it to the resume callback once the head is there, or
 * closes it at its deadline. The gate owns a socket from park() until that callback. One mutex
 * guards the waiting map and the running flag, and sockets are parked only between start() and
 * stop().
 */
#include "shopservice/ConnectionGate.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace pelvanto::shopservice {
namespace {

// A request head is at most a request line and the headers the server accepts (8 KB each); past
// this much buffered text a worker takes the connection and answers the oversized request.
constexpr std::size_t HeadLimit = 16 * 1024;

// The longest the loop sleeps before it looks at the deadlines again.
constexpr int TickMilliseconds = 100;

} // namespace

// The capacity is at least 1, so when park() finds the gate full there is an entry to evict; with
// 0 it would look for one in an empty map.
ConnectionGate::ConnectionGate(std::size_t capacity, Clock::duration requestTimeout,
                               Clock::duration idleTimeout, Resume resume)
    : m_capacity(std::max<std::size_t>(capacity, 1)), m_requestTimeout(requestTimeout),
      m_idleTimeout(idleTimeout), m_resume(std::move(resume))
{
}

ConnectionGate::~ConnectionGate()
{
    stop();
}

// A second call returns the current state. After a failure that left the epoll descriptor open, it
// stays false until stop() has closed it.
bool ConnectionGate::start()
{
    std::lock_guard lock(m_mutex);
    if (m_running || m_epoll >= 0)
        return m_running;
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wake < 0)
        return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wake;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) != 0)
        return false;
    m_running = true;
    m_thread = std::thread([this] { loop(); });
    return true;
}

void ConnectionGate::stop()
{
    {
        std::lock_guard lock(m_mutex);
        // Nothing was started or all is closed already, as when the destructor follows an explicit
        // stop().
        if (!m_running && !m_thread.joinable() && m_epoll < 0)
            return;
        m_running = false;
        if (m_wake >= 0) {
            // Wakes epoll_wait at once instead of at the next tick. The eventfd is not drained,
            // since the loop ends on seeing m_running false.
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
        }
    }
    // Joined without the mutex, which the loop needs in order to see the flag. Only after that can
    // the remaining sockets be closed with no one else using them.
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_mutex);
    for (const auto& [socket, entry] : m_waiting)
        Close(socket);
    m_waiting.clear();
    if (m_epoll >= 0)
        ::close(m_epoll);
    if (m_wake >= 0)
        ::close(m_wake);
    m_epoll = m_wake = -1;
}

std::size_t ConnectionGate::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting.size();
}

void ConnectionGate::park(int socket, int served)
{
    std::lock_guard lock(m_mutex);
    if (!m_running) {
        Close(socket);
        return;
    }
    const auto now = Clock::now();
    Entry entry;
    entry.served = served;
    // Only a connection that has been served and has sent nothing more is idle. A new one, or one
    // whose next request has already begun, gets the request timeout.
    entry.idle = served > 0 && PeekHead(socket) == Head::Empty;
    entry.parked = now;
    entry.deadline = now + (entry.idle ? m_idleTimeout : m_requestTimeout);
    if (m_waiting.size() >= m_capacity) {
        // A full gate gives up the connection that would expire soonest, so the newcomer always
        // gets the place.
        auto first = std::min_element(m_waiting.begin(), m_waiting.end(), [](const auto& a, const auto& b) {
            return a.second.deadline < b.second.deadline;
        });
        dropLocked(first->first);
    }
    // Edge-triggered: each arrival of bytes is reported once, so a partial head is looked at again
    // only when more of it comes. Bytes already buffered are reported straight after the add.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.fd = socket;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, socket, &event) != 0) {
        Close(socket);
        return;
    }
    // An event may fire right after the add, but the loop needs the mutex to look the socket up,
    // so it finds this entry.
    m_waiting[socket] = entry;
}

void ConnectionGate::dropLocked(int socket)
{
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, socket, nullptr);
    m_waiting.erase(socket);
    // Bytes the peer has not taken would keep the kernel sending after a normal close; a reset
    // discards them.
    if (Unsent(socket) > 0)
        Abort(socket);
    else
        Close(socket);
}

void ConnectionGate::loop()
{
    std::vector<epoll_event> events(256);
    std::vector<std::pair<int, int>> ready; // socket, served
    for (;;) {
        const int count = ::epoll_wait(m_epoll, events.data(), int(events.size()), TickMilliseconds);
        ready.clear();
        {
            std::lock_guard lock(m_mutex);
            if (!m_running)
                return;
            const auto now = Clock::now();
            // An interrupted wait gives -1, which skips this loop but still lets the deadlines be
            // checked.
            for (int i = 0; i < count; ++i) {
                const int socket = events[std::size_t(i)].data.fd;
                const auto found = m_waiting.find(socket);
                if (socket == m_wake || found == m_waiting.end())
                    continue;
                switch (PeekHead(socket)) {
                case Head::Complete:
                    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, socket, nullptr);
                    ready.emplace_back(socket, found->second.served);
                    m_waiting.erase(found);
                    break;
                case Head::Closed:
                    dropLocked(socket);
                    break;
                case Head::Partial:
                    // The next request has begun: from now on its head has the request timeout.
                    if (found->second.idle) {
                        // Cleared so that this happens once: further pieces of the same head do
                        // not move the deadline again.
                        found->second.idle = false;
                        found->second.deadline = now + m_requestTimeout;
                    }
                    break;
                case Head::Empty:
                    break;
                }
            }
            // Collected first, because dropLocked() erases from the map being walked.
            std::vector<int> expired;
            for (auto& [socket, entry] : m_waiting) {
                if (entry.deadline > now)
                    continue;
                // A slow link may still be carrying the last answer out: it has the request
                // timeout from the moment the answer was written.
                if (entry.idle && Unsent(socket) > 0 && entry.deadline < entry.parked + m_requestTimeout) {
                    // With an idle timeout of 5 s and a request timeout of 30 s, an unfinished
                    // answer moves the deadline from 5 s to 30 s after parking. At 30 s the
                    // condition no longer holds and the socket is dropped.
                    entry.deadline = entry.parked + m_requestTimeout;
                    continue;
                }
                expired.push_back(socket);
            }
            for (const int socket : expired)
                dropLocked(socket);
        }
        // Called after the mutex is released, so the callback may call park() without a deadlock.
        for (const auto& [socket, served] : ready)
            m_resume(socket, served);
    }
}

// MSG_PEEK leaves the bytes in the socket, so whoever serves the request reads it from its start.
// No bytes yet is Empty; an end of stream or a real error is Closed.
ConnectionGate::Head ConnectionGate::PeekHead(int socket)
{
    static thread_local std::vector<char> buffer(HeadLimit);
    ssize_t got = 0;
    do {
        got = ::recv(socket, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got == 0)
        return Head::Closed;
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? Head::Empty : Head::Closed;
    // A full buffer counts as complete even without a blank line, otherwise an oversized head
    // would wait here for its deadline.
    if (std::size_t(got) >= buffer.size())
        return Head::Complete;
    const std::string_view text(buffer.data(), std::size_t(got));
    return text.find("\r\n\r\n") != std::string_view::npos || text.find("\n\n") != std::string_view::npos
               ? Head::Complete
               : Head::Partial;
}

void ConnectionGate::Close(int socket)
{
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

void ConnectionGate::Abort(int socket)
{
    // Linger switched on with zero seconds makes close() drop unsent data and reset the
    // connection.
    const linger reset{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(socket);
}

// Asks the kernel how many bytes remain in the send queue. A failed query counts as 0, which leads
// to the normal close.
int ConnectionGate::Unsent(int socket)
{
    int bytes = 0;
    return ::ioctl(socket, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

} // namespace pelvanto::shopservice
