// Splitting an RPC address written by a user (host, host:port, a bare IPv6
// address, [IPv6] or [IPv6]:port) into its host part and port.
//
// Thread safety: works on the caller's text only.
#pragma once

namespace tarnstock {

// The daemons' default XML-RPC port.
constexpr int default_rpc_port = 5999;

// Cuts the writable text at address in place: afterwards address points to
// the host part. port keeps the caller's value when the text names no port,
// and becomes the port text read like atoi (0 when it has no digits)
// otherwise. ipv6 is set for a bracketed or bare IPv6 address and is never
// cleared. The caller checks the results (a valid IPv6 host, a port within 1
// to 65535).
void split_rpc_address(char*& address, int& port, bool& ipv6);

}  // namespace tarnstock
