#pragma once

// Name resolution, address classification and the local network: interface addresses and default
// gateway candidates. Every function runs on the caller's thread and keeps no state; the resolver
// functions block in the system resolver. Failures are an empty string, false or an empty list,
// with a log line under the module tag "network_utils".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/address.h"

namespace libvell::network_utils {

// One IPv4 address text for the host (the first the resolver gives); an IPv4 literal comes back
// unchanged without a lookup; "" on failure or for an empty host.
std::string resolve_hostname(const std::string& host);
// One IPv6 address text; an IPv6 literal comes back unchanged, an IPv4 literal gives "".
std::string resolve_hostname_v6(const std::string& host);

// Strict dotted quad: four decimal parts 0..255, no leading zeros, no trailing dot.
bool is_valid_ipv4(std::string_view text);
bool is_valid_ipv6(std::string_view text);
// Host-name syntax (IP literals are not host names).
bool is_hostname(std::string_view text);

// Globally routable: false for private, loopback, link-local, shared, multicast and unspecified
// ranges and for family None. The text form is false for anything that is not an IP literal.
bool is_public_ip(const IpAddress& ip);
bool is_public_ip(std::string_view text);

// Every IPv4 interface address in the order getifaddrs gives (loopback, down interfaces and
// duplicates included).
std::vector<std::string> get_local_interface_addresses_v4();
// All IPv4 texts, then all IPv6 texts (::1 and link-local included).
std::vector<std::string> get_local_interface_addresses();

// One IPv4 interface address with its netmask.
struct Ipv4Subnet {
    IpAddress address;
    IpAddress netmask;
};
// Every IPv4 interface address with its netmask (loopback included).
std::vector<Ipv4Subnet> get_local_ipv4_subnets();
// True when ip is IPv4 and shares the network part of one of the subnets.
bool is_on_subnet(const IpAddress& ip, const std::vector<Ipv4Subnet>& subnets);

// IPv4 gateways of the default routes (rtnetlink route dump), then x.y.z.1 for every local IPv4
// address x.y.z.w other than "127.0.0.1"; each text once, in that order.
std::vector<std::string> get_default_gateways();

// The pure steps of get_default_gateways, apart for tests.
// Gateways of IPv4 default routes found in an rtnetlink RTM_GETROUTE dump (a sequence of netlink
// messages). Malformed or truncated input yields what was found before it; never reads outside.
std::vector<std::string> parse_default_routes(const uint8_t* data, size_t len);
// Route gateways first, then the x.y.z.1 guesses from the interface addresses, without duplicates.
std::vector<std::string> gateway_candidates(const std::vector<std::string>& route_gateways,
                                            const std::vector<std::string>& interface_v4);

}  // namespace libvell::network_utils
