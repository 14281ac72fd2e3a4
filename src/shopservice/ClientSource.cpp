/*
 * Turns a request's peer address into the key that per-client limits count by. Text that does not
 * parse as IPv6 is returned unchanged, while IPv6 text is rebuilt from its bytes.
 */
#include "shopservice/ClientSource.h"

#include <httplib.h>

#include <arpa/inet.h>

#include <cstdio>

namespace pelvanto::shopservice {

std::string ClientAddress(const httplib::Request& request)
{
    return request.remote_addr;
}

std::string SourceOf(const std::string& address)
{
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1)
        return address;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        return text;
    }
    std::string prefix;
    for (int i = 0; i < 8; i += 2) {
        char group[8];
        // Bytes 0x0d and 0xb8 print as "db8:"; the fourth group's colon and the suffix's own form
        // the "::".
        std::snprintf(group, sizeof group, "%x:", unsigned(v6.s6_addr[i]) << 8 | v6.s6_addr[i + 1]);
        prefix += group;
    }
    return prefix + ":/64";
}

} // namespace pelvanto::shopservice
