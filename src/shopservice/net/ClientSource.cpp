/*
 * Works out which address a request counts for. ForwardedClient picks the client's address from
 * the peer and the forwarding data, and SourceOf reduces an address to the key under which its
 * requests are grouped.
 */
#include "shopservice/net/ClientSource.h"

#include <httplib.h>

#include <arpa/inet.h>

#include <cstdio>

namespace pelvanto::shopservice {

std::string ClientAddress(const httplib::Request& request)
{
    return request.remote_addr;
}

std::string ForwardedClient(const std::string& peer, const std::string& proxied,
                            std::string_view forwardedFor, const TrustedProxies& trusted)
{
    // Forwarding data counts only when the peer itself is in the trusted set; from others it is
    // ignored.
    if (!trusted.contains(peer))
        return peer;
    std::string client = proxied.empty() ? peer : proxied;
    // Entries are read from the right, where the nearest proxy appends. The walk ends at the first
    // address outside the trusted set, so whatever stands left of it has no effect.
    while (trusted.contains(client) && !forwardedFor.empty()) {
        const auto comma = forwardedFor.rfind(',');
        std::string_view entry =
            comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1);
        forwardedFor = comma == std::string_view::npos ? std::string_view() : forwardedFor.substr(0, comma);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
            entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
            entry.remove_suffix(1);
        const std::string address(entry);
        in6_addr any{};
        // inet_pton stops at a NUL, so text behind one would go unchecked. An entry that is no
        // address ends the walk and keeps the last good client.
        if (address.find('\0') != std::string::npos || (::inet_pton(AF_INET, address.c_str(), &any) != 1 &&
                                                        ::inet_pton(AF_INET6, address.c_str(), &any) != 1))
            break;
        client = address;
    }
    return client;
}

std::string SourceOf(const std::string& address)
{
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1)
        return address;
    // An IPv4 address mapped into IPv6 is written in its IPv4 form, so both spellings share one
    // key.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        return text;
    }
    std::string prefix;
    for (int i = 0; i < 8; i += 2) {
        char group[8];
        // Two bytes make a group without leading zeros: 0x0d and 0xb8 give "db8:". Four groups
        // cover the first 64 bits, and the rest of the address is dropped.
        std::snprintf(group, sizeof group, "%x:", unsigned(v6.s6_addr[i]) << 8 | v6.s6_addr[i + 1]);
        prefix += group;
    }
    return prefix + ":/64";
}

} // namespace pelvanto::shopservice
