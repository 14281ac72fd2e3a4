#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QList>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace pelvanto::test {

// A small HTTP/1.1 server on 127.0.0.1 (a port the system picks), plain or TLS, for tests.
//
// It runs on threads of its own (one accepting, one per connection), so code under test may
// block the test's thread. Every request is recorded exactly as received; the reply comes from a
// handler and can also be raw bytes, a delayed answer, an answer held until the test lets it go,
// or no answer at all. Connections are kept alive between requests. Request bodies are read by
// Content-Length (chunked uploads are not supported). All members are thread-safe; the destructor
// stops promptly, also during a delay or a hold, and joins every thread.
class LoopbackServer
{
public:
    enum class Transport
    {
        Plain,
        Tls // certificate of TestTlsCertificate; trust caCertificatePath()
    };

    struct Request
    {
        QByteArray requestLine;     // e.g. "GET /a?b=c HTTP/1.1"
        QByteArray method;          // up to the first space
        QByteArray target;          // between the first and the last space, as sent
        QByteArray version;         // after the last space
        QByteArrayList headerLines; // each header line in order, without CR LF
        QByteArray body;

        // Value of the first header line with this name (any letter case), trimmed; empty if none.
        QByteArray header(const QByteArray& name) const;
        // Values of every header line with this name, in order.
        QByteArrayList headers(const QByteArray& name) const;
    };

    struct Reply
    {
        int status = 200;
        QByteArray reason;          // empty: the usual phrase for the status
        QByteArrayList headerLines; // without CR LF, e.g. "Content-Type: text/html"
        QByteArray body;
        bool addContentLength = true; // adds a Content-Length line unless headerLines has one
        QByteArray raw;               // non-empty: sent verbatim in place of all above, then closed
        int delayMs = 0;              // wait before answering
        // A slow link: with bodyChunkBytes > 0 the header block goes out at once and the body
        // follows in pieces of that many bytes, each after a pause of bodyChunkDelayMs.
        int bodyChunkBytes = 0;
        int bodyChunkDelayMs = 0;
        bool closeWithoutAnswer = false;
        // Held back until releaseHeld() (after delayMs), so that a test decides when the work
        // waiting for this answer may end; never sent when the server stops first.
        bool held = false;
    };

    using Handler = std::function<Reply(const Request&)>;

    // Without a handler every request gets "200 OK" with an empty body.
    explicit LoopbackServer(Handler handler = {}, Transport transport = Transport::Plain);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool isListening() const { return m_listenFd >= 0; }
    quint16 port() const { return m_port; }
    QByteArray hostPort() const; // "127.0.0.1:PORT"
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", followed by pathAndQuery.
    QByteArray url(const QByteArray& pathAndQuery = "/") const;
    // The PEM file to trust as CA for TLS servers (empty when it could not be made).
    static QByteArray caCertificatePath();

    void setHandler(Handler handler);
    // A handler that answers every request with "200 OK" and body, after delayMs.
    static Handler Answering(QByteArray body, int delayMs = 0);
    QList<Request> requests() const;
    int requestCount() const;
    // Waits until at least count requests have arrived; false on time-out.
    bool waitForRequests(int count, int timeoutMs) const;
    void clearRequests();
    // The replies held back now (requests that have arrived and wait for releaseHeld()).
    int heldCount() const;
    // Waits until at least count replies are held back; false on time-out.
    bool waitForHeld(int count, int timeoutMs) const;
    // Sends every reply held back now; replies held after this call wait for the next one.
    void releaseHeld();

private:
    void acceptLoop();
    void serve(int socket);
    bool waitUnlessStopping(int delayMs);
    bool waitForRelease();
    void forgetSocket(int socket);

    Transport m_transport;
    int m_listenFd = -1;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    quint16 m_port = 0;
    ssl_ctx_st* m_tls = nullptr;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Handler m_handler;
    QList<Request> m_requests;
    std::vector<int> m_openSockets;
    std::vector<std::thread> m_connections;
    bool m_stopping = false;
    int m_held = 0;
    quint64 m_releases = 0; // counts releaseHeld() calls
    std::thread m_acceptThread;
};

} // namespace pelvanto::test
