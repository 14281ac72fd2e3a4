#pragma once

#include <string>
#include <vector>

namespace pelvanto::shopservice {

// The peers whose word on a client's address the service takes (load balancers in front of it):
// addresses and networks, IPv4 and IPv6, as "192.0.2.10, 10.0.0.0/8, 2001:db8::/32". An IPv4
// address mapped into IPv6 ("::ffff:10.1.2.3", as a dual-stack socket names an IPv4 peer) counts as
// the IPv4 address. Empty: no peer is trusted, and every client is the peer it connects from.
class TrustedProxies
{
public:
    // Reads a comma-separated list in place of what is held; false, with why, for an entry that is not an
    // address or address/prefix (the prefix at most 32 for IPv4, 128 for IPv6; no host bits set
    // past it, since "10.1.2.3/8" is more likely a typing slip than a network).
    bool read(const std::string& text, std::string& error);
    bool empty() const { return m_networks.empty(); }
    // Whether a textual address (as the sockets and headers give it) lies in one of the networks.
    // Text that is no address is not trusted.
    bool contains(const std::string& address) const;

private:
    struct Network
    {
        bool v6 = false;
        unsigned char bytes[16] = {};
        int prefix = 0;
    };
    std::vector<Network> m_networks;
};

} // namespace pelvanto::shopservice
