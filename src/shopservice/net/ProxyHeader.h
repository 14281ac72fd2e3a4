#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelvanto::shopservice {

// The PROXY protocol header (version 1, text, and version 2, binary) that a load balancer writes
// at the start of a connection to name the client it forwards. Nothing else may come first on
// such a connection, and no HTTP request begins like either header, so the first bytes decide.
struct ProxyHeader
{
    enum class Kind
    {
        None,       // the connection starts with something else (a request, a TLS ClientHello)
        Incomplete, // the start of a header, or too little to tell yet
        Complete,   // a whole header of `length` bytes
        Malformed,  // a header that breaks the protocol: the connection is refused
    };
    Kind kind = Kind::None;
    std::size_t length = 0;
    // With Complete: the client's address as text; empty when the header names none (v1
    // "UNKNOWN", v2 LOCAL as a balancer's own health check, or an address family without an
    // internet address), and the connection's peer stands for itself.
    std::string source;

    // The longest header taken (a v2 header with extensions); longer ones are Malformed.
    static constexpr std::size_t Limit = 2048;

    static ProxyHeader Read(std::string_view input);
};

} // namespace pelvanto::shopservice
