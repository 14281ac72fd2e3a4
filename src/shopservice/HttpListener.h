#pragma once

#include "shopservice/ConnectionLoop.h"
#include "shopservice/TlsSession.h"

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace pelvanto::shopservice {

class GatedPool;

// One listening socket of the service with its routes (httplib's), its worker threads and its
// ConnectionLoop. Workers only ever serve requests that have fully arrived, from memory, and
// write their answers to memory: the loop does every read and write on the sockets. So however
// clients behave, a worker is busy only for as long as the service itself needs.
class HttpListener final : public httplib::Server
{
public:
    struct Options
    {
        int threads = 64;
        std::chrono::seconds requestTimeout{10};
        std::chrono::seconds idleTimeout{2};
        int keepAliveRequests = 100;
        // Connections this listener may hold at once (open descriptors); past it, newcomers wait
        // in the kernel's backlog.
        std::size_t budget = 1024;
        // Every connection speaks TLS with this certificate; null for plain HTTP.
        std::shared_ptr<const TlsContext> tls;
    };

    // What the serving thread knows of the request it serves, for the handlers and the log.
    struct RequestContext
    {
        std::chrono::steady_clock::time_point start;
        std::string note;   // why the request was refused or limited, for the access log
        bool close = false; // close the connection after this answer
    };
    // The request served on the calling thread (a request is served start to end on one thread).
    static RequestContext& Current();

    // refused: a request the loop answered itself (a body too large, in chunks, badly framed).
    HttpListener(Options options, ConnectionLoop::Refused refused);
    ~HttpListener() override;

    // Binds host:port (port 0: a free one); the port, or -1.
    int bindTo(const std::string& host, int port);
    // Connections held now.
    std::size_t connections() const;
    bool overTls() const { return m_options.tls != nullptr; }

private:
    bool process_and_close_socket(socket_t socket) override;
    // stop() closes the listening socket at once; the server counts as running until its workers end.
    bool stopping() const { return svr_sock_ == INVALID_SOCKET; }
    void serve(Connection* connection);

    const Options m_options;
    ConnectionLoop m_loop;
    std::mutex m_poolMutex;
    GatedPool* m_pool = nullptr; // owned by the server loop while it runs
    friend class GatedPool;
};

} // namespace pelvanto::shopservice
