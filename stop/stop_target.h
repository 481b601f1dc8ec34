// One daemon address as the user wrote it (host, host:port, a bare IPv6
// address, [IPv6] or [IPv6]:port), turned into the URL of the daemon's
// XML-RPC endpoint. Checking and building are apart so that the caller can
// report a bad host or port and still try the URL: the tool always tries
// every address it is given.
//
// Thread safety: works on its arguments only.
#pragma once

#include <string>

#include "common/rpc_address.h"

namespace tarnstock {

struct stop_target {
  std::string host;             // the host part, brackets removed
  int port = default_rpc_port;  // the port written, or 5999 when none was
  bool ipv6 = false;            // a bare or bracketed IPv6 address
  bool host_valid = true;       // false for an IPv6 host that does not convert
  bool port_valid = true;       // false for a port outside 1 to 65535
  std::string url;              // "http://host:port/RPC2" or "http://[host]:port/RPC2";
                                // empty when memory ran out
};

// Splits a private copy of address with split_rpc_address, checks the host
// and port, and builds the URL from them whatever the checks found.
stop_target stop_target_from_address(const char* address);

}  // namespace tarnstock
