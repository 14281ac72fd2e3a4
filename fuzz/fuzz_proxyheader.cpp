// Feeds arbitrary connection starts to the PROXY protocol reader, and arbitrary X-Forwarded-For
// values to the walk that picks the client behind trusted proxies. A header is taken only whole,
// never past the input or its bound, names a real address when it names one, and reads the same
// however the bytes are cut; the client picked is the peer or one of the addresses given.

#include "FuzzCheck.h"

#include "shopservice/net/ClientSource.h"
#include "shopservice/net/ProxyHeader.h"
#include "shopservice/net/TrustedProxies.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

using namespace pelvanto::shopservice;

namespace {

bool IsAddress(const std::string& text)
{
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    const ProxyHeader h = ProxyHeader::Read(input);
    if (h.kind == ProxyHeader::Kind::Complete) {
        PELVANTO_FUZZ_CHECK(h.length > 0 && h.length <= input.size() && h.length <= ProxyHeader::Limit);
        PELVANTO_FUZZ_CHECK(h.source.empty() || IsAddress(h.source));
        // What follows the header plays no part in it.
        const ProxyHeader whole = ProxyHeader::Read(std::string_view(input).substr(0, h.length));
        PELVANTO_FUZZ_CHECK(whole.kind == ProxyHeader::Kind::Complete && whole.length == h.length &&
                            whole.source == h.source);
        // Cut anywhere before its end, it waits for more.
        for (const std::size_t cut : {std::size_t(0), h.length / 2, h.length - 1})
            PELVANTO_FUZZ_CHECK(ProxyHeader::Read(std::string_view(input).substr(0, cut)).kind ==
                                ProxyHeader::Kind::Incomplete);
    } else {
        PELVANTO_FUZZ_CHECK(h.length == 0 && h.source.empty());
    }
    // More bytes never turn a decision around: a start that is no header stays none.
    if (h.kind == ProxyHeader::Kind::None || h.kind == ProxyHeader::Kind::Malformed)
        PELVANTO_FUZZ_CHECK(ProxyHeader::Read(input + "\r\n\r\nGET / HTTP/1.1\r\n\r\n").kind == h.kind);

    // The input as an X-Forwarded-For value, from a trusted and from an untrusted peer.
    TrustedProxies trusted;
    std::string error;
    PELVANTO_FUZZ_CHECK(trusted.read("10.0.0.0/8, 2001:db8::/32", error));
    PELVANTO_FUZZ_CHECK(ForwardedClient("192.0.2.1", "", input, trusted) == "192.0.2.1");
    const std::string client = ForwardedClient("10.0.0.1", "", input, trusted);
    PELVANTO_FUZZ_CHECK(client == "10.0.0.1" ||
                        (IsAddress(client) && input.find(client) != std::string::npos));
    // The input as a list of trusted networks: read whole or refused, never half.
    TrustedProxies any;
    if (any.read(input, error))
        PELVANTO_FUZZ_CHECK(any.empty() == (input.find_first_not_of(" \t,") == std::string::npos));
    return 0;
}
