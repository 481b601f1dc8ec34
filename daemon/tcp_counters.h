// The kernel's cumulative TCP counters (common/records.h tcp_counters) read
// out of a TCP_INFO record. The kernel's record is longer than the one the C
// library's <netinet/tcp.h> declares, and each kernel fills as much of it as
// it knows: a counter counts as known only when the bytes the kernel copied
// reach past its end. Built from tcp_counters_linux.cc on Linux, where the
// kernel's own layout comes from <linux/tcp.h> (which cannot share a file
// with <netinet/tcp.h>), and from tcp_counters_other.cc elsewhere, where
// every counter stays unknown.
//
// Thread safety: works on its arguments only.
#pragma once

#include <cstddef>

#include "common/records.h"

namespace tarnstock {

// Fills counters from the first length bytes of a TCP_INFO record, as
// getsockopt returned them (its length result), setting the known bit of
// each counter that lies within them. Counters outside stay 0 and unknown.
void tcp_counters_from_info(const unsigned char* record, size_t length, tcp_counters& counters);

}  // namespace tarnstock
