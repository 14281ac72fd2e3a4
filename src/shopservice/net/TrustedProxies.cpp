/*
 * Turns a comma-separated list of addresses and networks into binary prefixes and tests single
 * addresses against them. Entries and looked-up addresses go through the same parser, so an IPv4
 * address compares alike in its plain and its mapped form. Reading builds a separate list and
 * installs it only once the last entry has passed, so a failed read leaves the earlier networks in
 * force. Nothing here locks: a read must not overlap a lookup.
 */
#include "shopservice/net/TrustedProxies.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

namespace pelvanto::shopservice {
namespace {

std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// An address as 4 or 16 bytes; an IPv4 address mapped into IPv6 is given as IPv4.
bool Parse(const std::string& text, bool& v6, unsigned char (&bytes)[16])
{
    std::memset(bytes, 0, sizeof bytes);
    // The text whole: the system's reader would stop at a zero byte.
    if (text.find('\0') != std::string::npos)
        return false;
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        v6 = false;
        return true;
    }
    // Parsed apart from bytes, since a mapped address must give only its last four bytes, moved to
    // the front.
    in6_addr address{};
    if (::inet_pton(AF_INET6, text.c_str(), &address) != 1)
        return false;
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        v6 = false;
        std::memcpy(bytes, &address.s6_addr[12], 4);
        return true;
    }
    v6 = true;
    std::memcpy(bytes, address.s6_addr, 16);
    return true;
}

bool SamePrefix(const unsigned char* a, const unsigned char* b, int bits)
{
    const int whole = bits / 8;
    if (std::memcmp(a, b, std::size_t(whole)) != 0)
        return false;
    const int rest = bits % 8;
    // Returning here also keeps a 128-bit prefix from reading a seventeenth byte.
    if (rest == 0)
        return true;
    const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
    return (a[whole] & mask) == (b[whole] & mask);
}

} // namespace

bool TrustedProxies::read(const std::string& text, std::string& error)
{
    std::vector<Network> networks;
    std::size_t at = 0;
    // The last entry ends at text.size(), which sets at one past it and ends the loop. Empty text
    // makes one pass and yields no networks.
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string entry = Trim(text.substr(at, comma - at));
        at = comma + 1;
        if (entry.empty())
            continue;
        Network n;
        const auto slash = entry.find('/');
        const std::string address = slash == std::string::npos ? entry : entry.substr(0, slash);
        if (!Parse(address, n.v6, n.bytes)) {
            error = "\"" + entry + "\" is not an address or address/prefix";
            return false;
        }
        const int most = n.v6 ? 128 : 32;
        // A mapped IPv4 network names its prefix over the whole IPv6 address.
        const bool mapped = !n.v6 && address.find(':') != std::string::npos;
        const int limit = mapped ? 128 : most;
        n.prefix = most;
        if (slash != std::string::npos) {
            const std::string digits = entry.substr(slash + 1);
            // The length and digit checks come first, so std::stoi can neither throw nor overflow.
            if (digits.empty() || digits.size() > 3 ||
                digits.find_first_not_of("0123456789") != std::string::npos || std::stoi(digits) > limit) {
                error = "\"" + entry + "\": the prefix length is 0 to " + std::to_string(limit);
                return false;
            }
            n.prefix = std::stoi(digits);
            if (mapped) {
                if (n.prefix < 96) {
                    error = "\"" + entry + "\": a mapped IPv4 network needs a prefix of 96 or more";
                    return false;
                }
                n.prefix -= 96;
            }
        }
        // Host bits past the prefix: every one must be clear.
        for (int bit = n.prefix; bit < most; ++bit) {
            if (n.bytes[bit / 8] & (0x80u >> (bit % 8))) {
                error = "\"" + entry + "\" has address bits set past its prefix";
                return false;
            }
        }
        networks.push_back(n);
    }
    m_networks = std::move(networks);
    return true;
}

bool TrustedProxies::contains(const std::string& address) const
{
    if (m_networks.empty())
        return false;
    bool v6 = false;
    unsigned char bytes[16];
    if (!Parse(address, v6, bytes))
        return false;
    for (const Network& n : m_networks) {
        if (n.v6 == v6 && SamePrefix(n.bytes, bytes, n.prefix))
            return true;
    }
    return false;
}

} // namespace pelvanto::shopservice
