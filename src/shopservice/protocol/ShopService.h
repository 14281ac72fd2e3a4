#pragma once

#include "shopservice/settings/ServiceSettings.h"

#include <functional>
#include <memory>
#include <string>

namespace pelvanto::shopservice {

class ShopStore;

// The service's HTTP side: the handshake ("/newtaobao/admin/domain5.8.php"), the fetch endpoint
// ("/newtaobao/get.php"), "/healthz", the web site ("/") and the back office ("/admin/", on a
// listener of its own when the settings name one).
// Replies are what the program parses: {"data": [...]} in UTF-8.
class ShopService
{
public:
    // log receives one line per request (and the service's own notices); empty means silent.
    ShopService(ShopStore& store, ServiceSettings settings, std::function<void(const std::string&)> log);
    ~ShopService();
    ShopService(const ShopService&) = delete;
    ShopService& operator=(const ShopService&) = delete;

    // Binds the listening socket, and the back office's own when the settings name one; port 0
    // takes a free port (port() and adminPort() tell which).
    bool bind(const std::string& host, int port, std::string& error);
    int port() const;
    int adminPort() const; // 0 without a listener of its own
    // Serves until stop(); returns when the requests in flight are answered. False when a
    // listener ended without a stop request (failure says which and why): the others are then
    // stopped as well, since the service no longer serves what it was started for.
    bool run(std::string& failure);
    bool run()
    {
        std::string failure;
        return run(failure);
    }
    // Safe from any thread: loads the TLS certificate and key files again (a renewal replaced
    // them). Connections from here on use the new ones; those established go on with theirs. When
    // the new files cannot be used, the certificate in force stays and the log says why (false).
    // Without TLS there is nothing to do (true).
    bool reloadCertificate();
    // Safe from any thread: stops accepting connections; run() returns once in-flight requests end.
    void stop();

    // The fetch endpoint path and the handshake path, as the replies name them.
    static const char* FetchPath();
    static const char* HandshakePath();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace pelvanto::shopservice
