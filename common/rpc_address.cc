#include "common/rpc_address.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace tarnstock {

namespace {

// Reads a port text as atoi does (leading blanks and a sign accepted, reading
// stops at the first other character, 0 without digits), but clamps values
// beyond the int range instead of overflowing.
int read_port(const char* text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

void split_rpc_address(char*& address, int& port, bool& ipv6) {
  char* text = address;
  if (char* bracket = std::strchr(text, ']'); bracket != nullptr) {
    ipv6 = true;
    const char* port_text = bracket[1] == ':' ? bracket + 2 : bracket + 1;
    port = read_port(port_text);
    *bracket = '\0';
    if (text[0] == '[') address = text + 1;
    return;
  }
  char* colon = std::strchr(text, ':');
  if (colon == nullptr) return;  // a host name or IPv4 address without port
  if (std::strchr(colon + 1, ':') != nullptr) {
    ipv6 = true;  // a bare IPv6 address; it cannot carry a port
    return;
  }
  port = read_port(colon + 1);
  *colon = '\0';
}

}  // namespace tarnstock
