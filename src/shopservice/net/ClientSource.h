#pragma once

#include "shopservice/net/TrustedProxies.h"

#include <string>
#include <string_view>

namespace httplib {
struct Request;
} // namespace httplib

namespace pelvanto::shopservice {

// Who a request comes from, for every bound the service keeps per client (connections,
// registrations, failed logins) and for the access log: one place, so that all of them count the
// same client the same way. A request that a trusted proxy forwards without naming its client
// counts for the proxy: all such requests share one allowance, which shows the proxy's
// configuration is wrong rather than leave the bound open. (The connection bound alone leaves a
// trusted proxy's own connections free, since they carry many clients each.)

// The client's address as the listener resolved it (see ForwardedClient): the peer's, or behind
// trusted proxies the client they name.
std::string ClientAddress(const httplib::Request& request);

// The client behind a connection's peer. From a trusted peer the address it forwards counts: the
// PROXY header's source (proxied, empty when it sent none), then, while that address is trusted as
// well, the X-Forwarded-For list (forwardedFor: every such header's value in order, joined by
// commas) read from the right, each entry appended by the hop before, up to the first address that
// is not trusted. An entry that is no address ends the walk at the hop that appended it. From any
// other peer neither counts: the peer is the client, whatever it claims.
std::string ForwardedClient(const std::string& peer, const std::string& proxied,
                            std::string_view forwardedFor, const TrustedProxies& trusted);

// The source an address counts for: an IPv4 address (also when mapped into IPv6), or the /64
// network of an IPv6 address, since one host commonly holds all of such a network.
std::string SourceOf(const std::string& address);

} // namespace pelvanto::shopservice
