#include "daemon/tcp_counters.h"

#include <linux/tcp.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tarnstock {

namespace {

// Whether the bytes the kernel copied hold the whole field of tcp_info at
// offset with size bytes.
bool field_filled(size_t length, size_t offset, size_t size) { return offset + size <= length; }

}  // namespace

void tcp_counters_from_info(const unsigned char* record, size_t length, tcp_counters& counters) {
  counters = tcp_counters{};
  // Copied out in full, zeroes beyond what the kernel filled, because the
  // caller's buffer need not be aligned for the kernel's record.
  tcp_info info{};
  std::memcpy(&info, record, std::min(length, sizeof info));
  if (field_filled(length, offsetof(tcp_info, tcpi_total_retrans),
                   sizeof info.tcpi_total_retrans)) {
    counters.total_retrans = info.tcpi_total_retrans;
    counters.known |= tcp_counter_total_retrans;
  }
  if (field_filled(length, offsetof(tcp_info, tcpi_bytes_retrans),
                   sizeof info.tcpi_bytes_retrans)) {
    counters.bytes_retrans = info.tcpi_bytes_retrans;
    counters.known |= tcp_counter_bytes_retrans;
  }
  if (field_filled(length, offsetof(tcp_info, tcpi_delivery_rate),
                   sizeof info.tcpi_delivery_rate)) {
    counters.delivery_rate = info.tcpi_delivery_rate;
    counters.known |= tcp_counter_delivery_rate;
  }
  if (field_filled(length, offsetof(tcp_info, tcpi_min_rtt), sizeof info.tcpi_min_rtt)) {
    counters.min_rtt = info.tcpi_min_rtt;
    counters.known |= tcp_counter_min_rtt;
  }
}

}  // namespace tarnstock
