#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace pelvanto::shopservice {

// Holds the connections whose next request has not fully arrived, without a thread each: one
// thread waits on all of them (epoll) and hands a connection back, through resume, once a whole
// request head sits in its receive buffer. So a client that sends its request a byte at a time, or
// keeps an idle connection open, costs a descriptor but never a worker thread. A connection is
// closed when its deadline passes first, when its peer hangs up, and, while more than capacity
// connections wait, the one whose deadline comes first makes room for the newcomer. An idle
// connection whose last answer the peer has not taken yet gets the request timeout for it.
class ConnectionGate
{
public:
    using Clock = std::chrono::steady_clock;
    // Called on the gate's thread with a socket to serve; served is the count given to park().
    using Resume = std::function<void(int socket, int served)>;

    // requestTimeout: how long a request head may take from its first byte on; idleTimeout: how
    // long an answered connection may sit without a byte of its next request.
    ConnectionGate(std::size_t capacity, Clock::duration requestTimeout, Clock::duration idleTimeout,
                   Resume resume);
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    bool start();
    // Takes the socket over (closes it on failure or after stop()). served: requests the
    // connection has had answered; 0 for a new one, whose head is then timed from now on.
    void park(int socket, int served);
    // Closes every waiting connection and ends the thread; parks after it close at once.
    void stop();
    std::size_t waiting() const;

    enum class Head
    {
        Complete, // a whole request head (or more than any head may hold) is buffered
        Partial,  // some bytes, no blank line yet
        Empty,    // nothing yet
        Closed,   // the peer hung up or the socket failed
    };
    // Looks at the receive buffer without taking anything from it and without waiting.
    static Head PeekHead(int socket);
    // Shuts the socket down both ways and closes it; what was written still reaches the peer.
    static void Close(int socket);
    // Closes the socket with a reset, dropping whatever the peer has not taken yet: for a peer
    // that stopped reading, whose unsent answer would otherwise keep the connection alive.
    static void Abort(int socket);
    // Bytes written to the socket that the peer has not acknowledged yet.
    static int Unsent(int socket);

private:
    struct Entry
    {
        int served = 0;
        Clock::time_point parked;
        Clock::time_point deadline;
        bool idle = false; // no byte of the next request yet
    };
    void loop();
    // Closes a waiting connection: with a reset when its peer has not taken all of its answers.
    void dropLocked(int socket);

    const std::size_t m_capacity;
    const Clock::duration m_requestTimeout;
    const Clock::duration m_idleTimeout;
    const Resume m_resume;
    int m_epoll = -1;
    int m_wake = -1;
    mutable std::mutex m_mutex;
    std::map<int, Entry> m_waiting;
    bool m_running = false;
    std::thread m_thread;
};

} // namespace pelvanto::shopservice
