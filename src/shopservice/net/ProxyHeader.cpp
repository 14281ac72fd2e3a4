#include "shopservice/net/ProxyHeader.h"

#include <arpa/inet.h>

#include <algorithm>

namespace pelvanto::shopservice {
namespace {

constexpr std::string_view TextSignature = "PROXY ";
constexpr std::string_view BinarySignature{"\r\n\r\n\0\r\nQUIT\n", 12};
// The longest version 1 line, its CRLF included (the protocol's own bound).
constexpr std::size_t TextLimit = 107;

// Whether input begins with signature, or is too short to tell and begins as it does.
bool Begins(std::string_view input, std::string_view signature, bool& whole)
{
    const std::size_t n = std::min(input.size(), signature.size());
    whole = input.size() >= signature.size();
    return input.substr(0, n) == signature.substr(0, n);
}

ProxyHeader Malformed()
{
    ProxyHeader h;
    h.kind = ProxyHeader::Kind::Malformed;
    return h;
}

bool Port(std::string_view text)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos ||
        (text.size() > 1 && text.front() == '0'))
        return false;
    return std::stoul(std::string(text)) <= 65535;
}

// "PROXY TCP4 192.0.2.1 192.0.2.2 56324 443\r\n", "PROXY TCP6 ...", "PROXY UNKNOWN ...\r\n".
ProxyHeader ReadText(std::string_view input)
{
    const auto end = input.substr(0, TextLimit).find("\r\n");
    if (end == std::string_view::npos) {
        if (input.size() >= TextLimit)
            return Malformed();
        if (input.find('\n') != std::string_view::npos)
            return Malformed();
        ProxyHeader h;
        h.kind = ProxyHeader::Kind::Incomplete;
        return h;
    }
    ProxyHeader h;
    h.kind = ProxyHeader::Kind::Complete;
    h.length = end + 2;
    std::string_view line = input.substr(TextSignature.size(), end - TextSignature.size());
    // A bare line feed is refused wherever it stands (a header read in pieces is refused at it, so
    // read whole it must be too), and so is a zero byte, at which an address would be cut.
    if (line.find('\n') != std::string_view::npos || line.find('\0') != std::string_view::npos)
        return Malformed();
    std::string_view fields[5];
    int count = 0;
    while (!line.empty()) {
        const auto space = line.find(' ');
        if (count == 5)
            return Malformed();
        fields[count++] = line.substr(0, space);
        if (space == std::string_view::npos)
            break;
        line.remove_prefix(space + 1);
        if (line.empty())
            return Malformed();
    }
    if (count >= 1 && fields[0] == "UNKNOWN")
        return h; // the rest of the line is to be ignored
    if (count != 5)
        return Malformed();
    const int family = fields[0] == "TCP4" ? AF_INET : fields[0] == "TCP6" ? AF_INET6 : -1;
    if (family < 0)
        return Malformed();
    unsigned char address[16];
    for (int i = 1; i <= 2; ++i) {
        if (fields[i].empty() || fields[i].size() > 45 ||
            ::inet_pton(family, std::string(fields[i]).c_str(), address) != 1)
            return Malformed();
    }
    if (!Port(fields[3]) || !Port(fields[4]))
        return Malformed();
    h.source = std::string(fields[1]);
    return h;
}

// 12 bytes of signature, version and command, family and transport, a 16-bit length, then the
// addresses (and extensions, which are skipped).
ProxyHeader ReadBinary(std::string_view input)
{
    ProxyHeader h;
    if (input.size() < 16) {
        h.kind = ProxyHeader::Kind::Incomplete;
        return h;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(input[i]); };
    if ((byte(12) >> 4) != 2)
        return Malformed();
    const unsigned command = byte(12) & 0x0f;
    if (command > 1)
        return Malformed();
    const unsigned family = byte(13) >> 4;
    const unsigned transport = byte(13) & 0x0f;
    if (family > 3 || transport > 2)
        return Malformed();
    const std::size_t length = std::size_t(byte(14)) << 8 | byte(15);
    if (16 + length > ProxyHeader::Limit)
        return Malformed();
    if (input.size() < 16 + length) {
        h.kind = ProxyHeader::Kind::Incomplete;
        return h;
    }
    h.kind = ProxyHeader::Kind::Complete;
    h.length = 16 + length;
    // LOCAL: the balancer speaks for itself (a health check); the addresses are to be ignored.
    if (command == 0)
        return h;
    char text[INET6_ADDRSTRLEN] = {};
    if (family == 1) { // IPv4: source, destination, two ports
        if (length < 12)
            return Malformed();
        ::inet_ntop(AF_INET, input.data() + 16, text, sizeof text);
        h.source = text;
    } else if (family == 2) { // IPv6
        if (length < 36)
            return Malformed();
        ::inet_ntop(AF_INET6, input.data() + 16, text, sizeof text);
        h.source = text;
    } else if (family == 3 && length < 216) { // a local socket: no internet address
        return Malformed();
    }
    // Family 0 (unspecified) with PROXY: the connection's peer stands for itself.
    return h;
}

} // namespace

ProxyHeader ProxyHeader::Read(std::string_view input)
{
    bool whole = false;
    if (!input.empty() && Begins(input, TextSignature, whole)) {
        if (!whole) {
            ProxyHeader h;
            h.kind = Kind::Incomplete;
            return h;
        }
        return ReadText(input);
    }
    if (!input.empty() && Begins(input, BinarySignature, whole)) {
        if (!whole) {
            ProxyHeader h;
            h.kind = Kind::Incomplete;
            return h;
        }
        return ReadBinary(input);
    }
    ProxyHeader h;
    h.kind = input.empty() ? Kind::Incomplete : Kind::None;
    return h;
}

} // namespace pelvanto::shopservice
