// What the kernel tells of one test connection: its TCP_INFO record, read
// into a flow's statistics, and its path MTU. The records and options
// differ between systems, so a port provides both calls in
// connection_info_<system>.cc; connection_info_other.cc serves a system
// without one, with the TCP_INFO values the BSDs share and no path MTU. The
// cumulative counters of the record have a file pair of their own
// (tcp_counters.h).
//
// Thread safety: works on its arguments only.
#pragma once

#include <cstdint>

#include "daemon/flow_statistics.h"

namespace tarnstock {

// Reads TCP_INFO of the socket into the snapshot and the cumulative counters
// of block, which the caller has cleared; values the system does not offer
// stay 0. 0 on success; -1 with errno set when the query fails.
int tcp_info_query(int socket, flow_statistics& block);

// The path MTU of the connected socket in bytes, 0 when unknown.
int32_t path_mtu(int socket);

}  // namespace tarnstock
