/*
 * Parses a list of address prefixes, tests socket addresses against it and writes it back as text.
 * Addresses stay in the network byte order that inet_pton produces, so matching compares leading
 * bytes and then the bits of one partial byte. Family and prefix length are checked while parsing,
 * and matching relies on that to stay inside the address.
 */
#include "daemon/allowed_networks.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/text_format.h"

namespace tarnstock {

namespace {

unsigned family_bits(int family) { return family == AF_INET ? 32 : 128; }

bool parse_prefix_length(const std::string& text, unsigned maximum, unsigned& out) {
  // strtoul would accept a sign or leading blanks, so anything but digits is refused first. Three
  // digits are enough for 128 and cannot overflow.
  if (text.empty() || text.size() > 3 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  out = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
  return out <= maximum;
}

bool parse_network(const std::string& part, allowed_network& out) {
  const size_t slash = part.find('/');
  const std::string address = part.substr(0, slash);
  out.address.fill(0);
  if (inet_pton(AF_INET, address.c_str(), out.address.data()) == 1) {
    out.family = AF_INET;
  } else if (inet_pton(AF_INET6, address.c_str(), out.address.data()) == 1) {
    out.family = AF_INET6;
  } else {
    return false;
  }
  // An address without a slash is a single host: /32 or /128.
  out.prefix_length = family_bits(out.family);
  if (slash == std::string::npos) return true;
  return parse_prefix_length(part.substr(slash + 1), family_bits(out.family), out.prefix_length);
}

bool prefix_matches(const allowed_network& network, const uint8_t* address) {
  const unsigned whole_bytes = network.prefix_length / 8;
  if (std::memcmp(network.address.data(), address, whole_bytes) != 0) return false;
  const unsigned rest = network.prefix_length % 8;
  // This return also keeps a full-length prefix, such as /128 with 16 whole bytes, from indexing
  // behind the address.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return ((network.address[whole_bytes] ^ address[whole_bytes]) & mask) == 0;
}

}  // namespace

bool allowed_networks_parse(std::string_view list, allowed_networks& out, std::string& error) {
  size_t start = 0;
  // Each pass takes one part, even an empty one, so an empty list or a trailing comma fails.
  // Networks parsed before a bad part stay in out.
  while (true) {
    const size_t comma = list.find(',', start);
    const std::string part(
        list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
    allowed_network network{};
    if (!parse_network(part, network)) {
      error.clear();
      append_format(error, "invalid network '%s': expected ADDRESS or ADDRESS/PREFIX",
                    part.c_str());
      return false;
    }
    out.push_back(network);
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

bool allowed_networks_permit(const allowed_networks& networks, const sockaddr* address) {
  if (networks.empty()) return true;
  int family = address->sa_family;
  const uint8_t* bytes = nullptr;
  if (family == AF_INET) {
    bytes =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  } else if (family == AF_INET6) {
    const auto* v6 = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    bytes = v6->s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(v6)) {
      family = AF_INET;
      // The IPv4 address is the last 4 of the 16 bytes.
      bytes += 12;
    }
  } else {
    return false;
  }
  for (const allowed_network& network : networks) {
    if (network.family == family && prefix_matches(network, bytes)) return true;
  }
  return false;
}

std::string allowed_networks_text(const allowed_networks& networks) {
  std::string text;
  for (const allowed_network& network : networks) {
    char address[INET6_ADDRSTRLEN] = "";
    inet_ntop(network.family, network.address.data(), address, sizeof address);
    append_format(text, "%s%s/%u", text.empty() ? "" : ",", address, network.prefix_length);
  }
  return text;
}

}  // namespace tarnstock
