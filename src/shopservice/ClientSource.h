#pragma once

#include <string>

namespace httplib {
struct Request;
} // namespace httplib

namespace pelvanto::shopservice {

// Who a request comes from, for every bound the service keeps per client (registrations, failed
// logins): one place, so that all of them count the same client the same way.

// The client's address: the peer's. (Behind trusted proxies this is where the address they
// forward would be taken, and a trusted proxy's own address is never bounded.)
std::string ClientAddress(const httplib::Request& request);

// The source an address counts for: an IPv4 address (also when mapped into IPv6), or the /64
// network of an IPv6 address, since one host commonly holds all of such a network.
std::string SourceOf(const std::string& address);

} // namespace pelvanto::shopservice
