#include "support/LoopbackServer.h"

#include "support/TestTlsCertificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace pelvanto::test {
namespace {

// Requests with a longer head or body are dropped with the connection.
constexpr qsizetype MaxHeadBytes = 1 << 20;
// 512 MiB. Checked against the announced Content-Length, before the rest of the body is read.
constexpr qsizetype MaxBodyBytes = qsizetype(1) << 29;

// Used when a reply brings no reason of its own. A status not listed still gets a well-formed
// line, such as "502 Status".
QByteArray ReasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// Lower case, since header names ignore case; a line without a colon gives an empty name.
QByteArray HeaderName(const QByteArray& line)
{
    const qsizetype colon = line.indexOf(':');
    return colon < 0 ? QByteArray() : line.left(colon).trimmed().toLower();
}

// One accepted connection, plain or TLS. Reads and writes block; the server unblocks them by
// shutting the socket down.
class Channel
{
public:
    // Takes over ssl, which the destructor frees, but not the socket, which forgetSocket closes. A
    // copy would free ssl twice.
    Channel(int socket, SSL* ssl) : m_socket(socket), m_ssl(ssl) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel()
    {
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
    }

    bool handshake() { return !m_ssl || SSL_accept(m_ssl) == 1; }

    // Appends what arrives to buffer; false when the peer closed or the read failed.
    bool readSome(QByteArray& buffer)
    {
        char chunk[16384];
        // One read may bring part of a request or more than one, so callers loop and keep the
        // surplus.
        const long n = m_ssl ? SSL_read(m_ssl, chunk, int(sizeof chunk))
                             : long(::recv(m_socket, chunk, sizeof chunk, 0));
        if (n <= 0)
            return false;
        buffer.append(chunk, qsizetype(n));
        return true;
    }

    bool writeAll(const QByteArray& bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const int piece = int(std::min<qsizetype>(bytes.size() - done, 1 << 20));
            // Either call may take fewer bytes than offered, so done advances by n. MSG_NOSIGNAL
            // turns a vanished peer into an error; SSL_write has no such flag, which is why serve
            // blocks SIGPIPE.
            const long n =
                m_ssl ? SSL_write(m_ssl, bytes.constData() + done, piece)
                      : long(::send(m_socket, bytes.constData() + done, size_t(piece), MSG_NOSIGNAL));
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

private:
    int m_socket;
    SSL* m_ssl;
};

// Reads one request from the connection; false when the connection ends first.
bool ReadRequest(Channel& channel, QByteArray& pending, LoopbackServer::Request& request)
{
    // pending outlives the call: bytes that arrived behind the previous request are searched
    // first, before anything is read.
    qsizetype headEnd;
    while ((headEnd = pending.indexOf("\r\n\r\n")) < 0) {
        if (pending.size() > MaxHeadBytes || !channel.readSome(pending))
            return false;
    }
    QByteArrayList lines = pending.left(headEnd).split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    pending.remove(0, headEnd + 4);

    // serve passes the same object each time, so values of the previous request must go.
    request = {};
    request.requestLine = lines.takeFirst();
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4 and the version starts at 11. With fewer than two spaces target and version stay empty.
    const qsizetype firstSpace = request.requestLine.indexOf(' ');
    const qsizetype lastSpace = request.requestLine.lastIndexOf(' ');
    request.method = request.requestLine.left(firstSpace < 0 ? request.requestLine.size() : firstSpace);
    if (firstSpace >= 0 && lastSpace > firstSpace) {
        request.target = request.requestLine.mid(firstSpace + 1, lastSpace - firstSpace - 1);
        request.version = request.requestLine.mid(lastSpace + 1);
    }
    request.headerLines = lines;

    // A missing length means no body; one that is not a number, is negative or is too large ends
    // the connection.
    bool lengthOk = true;
    const QByteArray lengthText = request.header("Content-Length");
    const qsizetype length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&lengthOk);
    if (!lengthOk || length < 0 || length > MaxBodyBytes)
        return false;
    const bool expectsContinue = request.header("Expect").toLower() == "100-continue";
    // Such a client holds its body back until it gets this interim answer. If the body has already
    // arrived, the answer is left out.
    if (expectsContinue && length > pending.size() && !channel.writeAll("HTTP/1.1 100 Continue\r\n\r\n"))
        return false;
    while (pending.size() < length) {
        if (!channel.readSome(pending))
            return false;
    }
    request.body = pending.left(length);
    pending.remove(0, length);
    return true;
}

// The status line and header block of a reply, with the blank line that ends it.
QByteArray FormatReplyHead(const LoopbackServer::Reply& reply)
{
    QByteArray text = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' +
                      (reply.reason.isEmpty() ? ReasonPhrase(reply.status) : reply.reason) + "\r\n";
    // A Content-Length among the reply's own lines wins, even a wrong one, so a test can announce
    // a false size.
    bool hasLength = false;
    for (const QByteArray& line : reply.headerLines) {
        hasLength = hasLength || HeaderName(line) == "content-length";
        text += line + "\r\n";
    }
    if (reply.addContentLength && !hasLength)
        text += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    return text + "\r\n";
}

// Bodies from this size on are written after the head instead of being copied behind it, so
// that a test can measure the memory its client uses for a huge reply. Smaller replies go out
// in one write (two small writes would meet the peer's delayed acknowledgement).
constexpr qsizetype SeparateBodyBytes = 1024 * 1024;

} // namespace

QByteArray LoopbackServer::Request::header(const QByteArray& name) const
{
    // The first of repeated headers. A missing header and one with an empty value look the same
    // here.
    const QByteArrayList values = headers(name);
    return values.isEmpty() ? QByteArray() : values.first();
}

QByteArrayList LoopbackServer::Request::headers(const QByteArray& name) const
{
    QByteArrayList values;
    const QByteArray wanted = name.toLower();
    for (const QByteArray& line : headerLines) {
        if (HeaderName(line) == wanted)
            values.append(line.mid(line.indexOf(':') + 1).trimmed());
    }
    return values;
}

// Any failure returns early with no accept thread started; the destructor copes with such a
// half-built server by testing the thread and each descriptor.
LoopbackServer::LoopbackServer(Handler handler, Transport transport)
    : m_transport(transport), m_handler(std::move(handler))
{
    if (transport == Transport::Tls) {
        const TestTlsCertificate& certificate = TestTlsCertificate::instance();
        m_tls = SSL_CTX_new(TLS_server_method());
        if (!m_tls || !certificate.isValid() ||
            SSL_CTX_use_certificate_file(m_tls, certificate.certificatePath().toLocal8Bit().constData(),
                                         SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_tls, certificate.keyPath().toLocal8Bit().constData(),
                                        SSL_FILETYPE_PEM) != 1)
            return;
    }

    // The accept thread polls this pipe along with the listener, so one byte written by the
    // destructor ends a wait that has no time limit.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0)
        return;
    m_wakeRead = wake[0];
    m_wakeWrite = wake[1];

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one; getsockname then reads it back into address.
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(listener);
        return;
    }
    m_port = ntohs(address.sin_port);
    // Set before the thread starts, because acceptLoop reads it without the lock.
    m_listenFd = listener;
    m_acceptThread = std::thread(&LoopbackServer::acceptLoop, this);
}

LoopbackServer::~LoopbackServer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // Shutting a socket down makes a blocked read or write on it return. The descriptor stays
        // open until its own thread closes it.
        for (int socket : m_openSockets)
            ::shutdown(socket, SHUT_RDWR);
    }
    m_changed.notify_all();
    if (m_wakeWrite >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(m_wakeWrite, &byte, 1);
    }
    // The accept thread goes first, since it is the one that adds to m_connections; afterwards the
    // list can be walked without the lock. Holding the lock while joining would deadlock, as serve
    // needs it to finish.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    for (std::thread& connection : m_connections)
        connection.join();
    for (int fd : {m_listenFd, m_wakeRead, m_wakeWrite}) {
        if (fd >= 0)
            ::close(fd);
    }
    SSL_CTX_free(m_tls);
}

QByteArray LoopbackServer::hostPort() const
{
    return "127.0.0.1:" + QByteArray::number(m_port);
}

QByteArray LoopbackServer::url(const QByteArray& pathAndQuery) const
{
    // pathAndQuery follows the port directly, so it has to begin with a slash.
    return (m_transport == Transport::Tls ? "https://" : "http://") + hostPort() + pathAndQuery;
}

QByteArray LoopbackServer::caCertificatePath()
{
    return TestTlsCertificate::instance().certificatePath().toLocal8Bit();
}

LoopbackServer::Handler LoopbackServer::Answering(QByteArray body, int delayMs)
{
    return [body = std::move(body), delayMs](const Request&) {
        Reply reply;
        reply.body = body;
        reply.delayMs = delayMs;
        return reply;
    };
}

void LoopbackServer::setHandler(Handler handler)
{
    // Takes effect from the next request recorded; one already being answered keeps the handler it
    // copied.
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

QList<LoopbackServer::Request> LoopbackServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

int LoopbackServer::requestCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_requests.size());
}

bool LoopbackServer::waitForRequests(int count, int timeoutMs) const
{
    // Counts all requests since the start or the last clearRequests. A request is recorded before
    // its reply is written, so true does not mean that it has been answered.
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_requests.size() >= count; });
}

void LoopbackServer::clearRequests()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

int LoopbackServer::heldCount() const
{
    std::lock_guard lock(m_mutex);
    return m_held;
}

bool LoopbackServer::waitForHeld(int count, int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_held >= count; });
}

void LoopbackServer::releaseHeld()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_releases;
    }
    m_changed.notify_all();
}

void LoopbackServer::acceptLoop()
{
    for (;;) {
        pollfd watched[2] = {{m_listenFd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (watched[1].revents != 0)
            return;
        const int socket = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        std::lock_guard lock(m_mutex);
        // The stop may have begun after poll returned. The destructor has not shut this socket
        // down, so a thread serving it could block and hold up the join.
        if (m_stopping) {
            ::close(socket);
            return;
        }
        // Listed under the same lock that starts the thread, so forgetSocket cannot run before the
        // entry exists.
        m_openSockets.push_back(socket);
        m_connections.emplace_back(&LoopbackServer::serve, this, socket);
    }
}

bool LoopbackServer::waitUnlessStopping(int delayMs)
{
    std::unique_lock lock(m_mutex);
    // True when the full delay has passed, false when the server stops. New requests also notify
    // m_changed, but the condition sends the wait back to sleep.
    return !m_changed.wait_for(lock, std::chrono::milliseconds(delayMs), [&] { return m_stopping; });
}

bool LoopbackServer::waitForRelease()
{
    std::unique_lock lock(m_mutex);
    const quint64 release = m_releases;
    ++m_held;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_stopping || m_releases != release; });
    --m_held;
    return !m_stopping;
}

void LoopbackServer::forgetSocket(int socket)
{
    // Removal and close share one lock. Otherwise the system could reuse the number for another
    // connection while the old entry is still listed.
    std::lock_guard lock(m_mutex);
    m_openSockets.erase(std::remove(m_openSockets.begin(), m_openSockets.end(), socket), m_openSockets.end());
    ::close(socket);
}

void LoopbackServer::serve(int socket)
{
    // A client that hangs up while a TLS reply is written must not kill the test process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    SSL* ssl = nullptr;
    if (m_tls) {
        ssl = SSL_new(m_tls);
        if (!ssl || SSL_set_fd(ssl, socket) != 1) {
            SSL_free(ssl);
            forgetSocket(socket);
            return;
        }
    }
    {
        Channel channel(socket, ssl);
        QByteArray pending;
        Request request;
        const bool secured = channel.handshake();
        while (secured && ReadRequest(channel, pending, request)) {
            Handler handler;
            {
                std::lock_guard lock(m_mutex);
                m_requests.append(request);
                handler = m_handler;
            }
            m_changed.notify_all();

            Reply reply;
            if (handler)
                reply = handler(request);
            if (reply.delayMs > 0 && !waitUnlessStopping(reply.delayMs))
                break;
            if (reply.held && !waitForRelease())
                break;
            if (reply.closeWithoutAnswer)
                break;
            if (!reply.raw.isEmpty()) {
                channel.writeAll(reply.raw);
                break;
            }
            if (reply.bodyChunkBytes > 0) {
                bool written = channel.writeAll(FormatReplyHead(reply));
                for (qsizetype at = 0; written && at < reply.body.size(); at += reply.bodyChunkBytes) {
                    written = waitUnlessStopping(reply.bodyChunkDelayMs) &&
                              channel.writeAll(reply.body.mid(at, reply.bodyChunkBytes));
                }
                if (!written)
                    break;
            } else if (reply.body.size() >= SeparateBodyBytes) {
                if (!channel.writeAll(FormatReplyHead(reply)) || !channel.writeAll(reply.body))
                    break;
            } else if (!channel.writeAll(FormatReplyHead(reply) + reply.body)) {
                break;
            }
            const bool closing =
                request.header("Connection").toLower() == "close" ||
                std::any_of(reply.headerLines.begin(), reply.headerLines.end(), [](const QByteArray& line) {
                    return HeaderName(line) == "connection" && line.toLower().contains("close");
                });
            if (closing || (!reply.addContentLength &&
                            !reply.headerLines.join('\n').toLower().contains("content-length")))
                break;
        }
        ERR_clear_error();
    }
    forgetSocket(socket);
}

} // namespace pelvanto::test
