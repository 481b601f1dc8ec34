// The networks from which the daemon takes XML-RPC calls (-a/--allow): a
// list of IPv4 and IPv6 networks written as ADDRESS or ADDRESS/PREFIX, such
// as "192.0.2.0/24,2001:db8::/32,127.0.0.1". An empty list allows every
// address. An IPv4 client that reaches an IPv6 socket as a mapped address
// (::ffff:192.0.2.7) is matched against the IPv4 networks.
//
// Thread safety: a list is built once at start-up and only read afterwards,
// from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnstock {

struct allowed_network {
  int family;                       // AF_INET or AF_INET6
  std::array<uint8_t, 16> address;  // network byte order; 4 bytes used for AF_INET
  unsigned prefix_length;           // leading bits that must match
};

using allowed_networks = std::vector<allowed_network>;

// Parses a comma-separated list of networks into out (appending). false,
// with a text naming the offending part in error, when a part is empty, not
// a numeric address, or has a prefix length beyond its family's bits. Host
// bits set below the prefix are accepted and ignored.
bool allowed_networks_parse(std::string_view list, allowed_networks& out, std::string& error);

// true when networks is empty or address lies in one of them. Addresses of
// other families are never allowed by a non-empty list.
bool allowed_networks_permit(const allowed_networks& networks, const sockaddr* address);

// The networks in ADDRESS/PREFIX form, comma-separated, for the log.
std::string allowed_networks_text(const allowed_networks& networks);

}  // namespace tarnstock
