#pragma once

#include "shopservice/net/TrustedProxies.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelvanto::shopservice {

// One client connection. The loop owns it; while a worker serves its request (state Serving) the
// worker may use every field but state and deadline, and gives it back with
// ConnectionLoop::answered().
class TlsCredentials;
class TlsSession;

struct Connection
{
    using Clock = std::chrono::steady_clock;
    enum class State
    {
        Reading,     // waiting for the whole of its next request
        Handshaking, // with a handshake thread (TLS)
        Serving,     // with a worker
        Writing,     // its answer is going out
    };

    Connection();
    ~Connection();
    int socket = -1;
    std::string peerAddress;
    int peerPort = 0;
    // The client: the peer, or the source a trusted peer's PROXY header names (proxied then; a
    // source that is itself trusted leaves the peer).
    std::string clientAddress;
    bool proxied = false;
    bool prefaceRead = false;        // whether the first bytes were looked at for a PROXY header
    std::string preface;             // the first bytes while that is not decided
    std::unique_ptr<TlsSession> tls; // null for plain HTTP
    std::string handshakeInput;      // records that arrived before the handshake was done
    bool handshakeFailed = false;    // with Handshaking: the session broke
    std::string input;               // what arrived (decrypted) and was not served yet
    std::size_t requestLength = 0;   // with Serving: the bytes of input the request takes
    std::string output;              // for the socket (encrypted), from `sent` on
    std::size_t sent = 0;
    int served = 0;               // requests answered on this connection
    bool closeAfterWrite = false; // no further request once the answer is out
    bool peerClosed = false;      // the peer will send nothing more
    bool idle = false;            // answered, and no byte of a next request yet
    State state = State::Reading;
    Clock::time_point deadline; // for the request (or, idle, for the next one to begin)
    Clock::time_point answered; // when the last answer was handed to the socket
    Clock::time_point arrived;  // with Serving: when the request had fully arrived
    unsigned watched = 0;       // loop only: the epoll events asked for (0: not registered)

    // Adds an answer to output, encrypted when the connection is TLS; false when that failed.
    bool queue(const std::string& plain);
    // Hands output to the socket without waiting; false when the socket failed.
    bool flush();
    bool flushed() const { return sent >= output.size(); }
};

// Every connection of one listener, on one thread (epoll) and without a thread each: it reads a
// request until the whole of it (head and body) is in, hands it to a worker (dispatch), and writes
// the answer the worker gives back for as long as the peer takes it. So a client that sends its
// request a byte at a time, trickles its body, or never reads its answer costs a descriptor and
// some memory, never a worker. Each request has one deadline, from its first byte (or the accept)
// to the last byte of its answer; a connection that misses it is cut. Heads and bodies are
// bounded: a request whose head passes its bound, one that announces a longer body, or one framed
// by chunks is answered at once and closed. While more than capacity connections wait (to be read
// or to take their answer), the one whose deadline comes first makes room for a newcomer. With
// TLS, handshakes (a private-key operation each) run on threads of their own, so that however
// many a client starts the loop goes on reading and writing; once a session is established the
// loop decrypts what arrives, and workers encrypt their own answers. A connection from a trusted
// proxy may begin with a PROXY protocol header (before the TLS handshake, too): the loop reads it
// before anything else and takes the client it names.
class ConnectionLoop
{
public:
    using Clock = std::chrono::steady_clock;
    // On the loop's thread: a connection whose next request has fully arrived. The callee owns it
    // until answered().
    using Dispatch = std::function<void(Connection*)>;
    // On the loop's thread: a request the loop answered itself (status, why) before it reached a
    // worker.
    using Refused = std::function<void(const Connection&, int status, const char* reason)>;

    struct Limits
    {
        std::size_t capacity = 1024;
        Clock::duration requestTimeout = std::chrono::seconds(10);
        Clock::duration idleTimeout = std::chrono::seconds(2);
        std::size_t headLimit = 16 * 1024; // request line and headers
        std::size_t bodyLimit = 16 * 1024;
        // The peers whose PROXY protocol header names the client; from any other peer such a
        // header is refused (400) and the connection closed.
        TrustedProxies trusted;
        // On the loop's thread, for a client a PROXY header named: whether it may have one more
        // connection (false: the connection is reset at once). May be empty.
        std::function<bool(const std::string& client)> admit;
    };

    // tls: null to speak plain HTTP, else every connection is TLS with the certificate in force
    // when it is taken.
    ConnectionLoop(Limits limits, std::shared_ptr<const TlsCredentials> tls, Dispatch dispatch,
                   Refused refused);
    ~ConnectionLoop();
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;

    bool start();
    // From any thread: takes over an accepted socket (closed at once after beginStop()).
    void adopt(int socket);
    // From the worker: the connection comes back with its answer in output, closeAfterWrite set
    // when it must close once the answer is out.
    void answered(Connection* connection);
    // Takes no new connection and closes those waiting for a request; connections with a worker
    // still come back and have their answers written, then are closed. Once it returns, the loop
    // dispatches nothing more.
    void beginStop();
    // Waits until every connection has come back from its worker and taken its answer (or missed
    // its deadline), then closes everything and ends the thread.
    void finish();
    // Connections the loop holds, those with a worker included.
    std::size_t connections() const { return m_count.load(); }
    // Connections cut so far because their request missed its deadline (not yet whole, its
    // answer not taken, a TLS handshake not finished); an idle connection closed after its idle
    // time is not among them.
    std::uint64_t deadlineCuts() const { return m_deadlineCuts.load(); }
    // Waiting connections closed so far to make room for a newcomer.
    std::uint64_t evictions() const { return m_evictions.load(); }

    // Shuts the socket down both ways and closes it; what was written still reaches the peer.
    static void Close(int socket);
    // Closes with a reset, dropping what the peer has not taken: for a peer that stopped reading.
    static void Abort(int socket);
    // Bytes written to the socket that the peer has not acknowledged yet.
    static int Unsent(int socket);

private:
    enum class Frame
    {
        Incomplete,
        Complete,
        Refused,
    };
    Frame examine(Connection& c, int& status, const char*& reason) const;
    void take(int socket);
    void readFrom(Connection& c);
    enum class Preface
    {
        Waiting, // more bytes are needed to decide
        Done,    // decided: c.preface holds what follows the header
        Gone,    // the connection was refused or dropped
    };
    // Looks at the first bytes of a connection for a PROXY header.
    Preface readPreface(Connection& c);
    // Decides what happens next with a connection the loop holds (not Serving).
    void advance(Connection& c);
    void refuse(Connection& c, int status, const char* reason);
    void watch(Connection& c, unsigned events);
    void unwatch(Connection& c);
    void drop(int socket, bool reset);
    void makeRoom();
    void expire(Clock::time_point now);
    void loop();
    // Hands a connection whose handshake records have arrived to the handshake threads.
    void handshake(Connection& c);
    void handshakeThread();

    const Limits m_limits;
    const std::shared_ptr<const TlsCredentials> m_tls;
    const Dispatch m_dispatch;
    const Refused m_refused;
    int m_epoll = -1;
    int m_wake = -1;
    std::thread m_thread;
    std::atomic<std::size_t> m_count{0};
    std::atomic<std::uint64_t> m_deadlineCuts{0};
    std::atomic<std::uint64_t> m_evictions{0};

    std::mutex m_mutex; // guards the four below
    std::condition_variable m_stopSeen;
    std::vector<int> m_adopted;
    std::vector<Connection*> m_returned;
    std::vector<Connection*> m_handshaken; // back from the handshake threads
    int m_phase = 0; // 0 running, 1 stopping, 2 finishing
    bool m_stopAcknowledged = false;

    // The handshake threads and their queue (TLS only).
    std::vector<std::thread> m_handshakers;
    std::mutex m_handshakeMutex;
    std::condition_variable m_handshakeReady;
    std::deque<Connection*> m_handshakes;
    bool m_handshakersEnd = false;

    // Loop thread only. Connections not lent to a worker are waiting (Reading or Writing).
    std::map<int, std::unique_ptr<Connection>> m_connections;
    std::size_t m_lent = 0;
    bool m_stopping = false;
};

} // namespace pelvanto::shopservice
