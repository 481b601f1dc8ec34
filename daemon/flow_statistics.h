// The counters of one flow endpoint: bytes and blocks moved, the
// min/max/sum triples of inter-arrival time, one-way delay and round-trip
// time, and the last snapshot of the kernel's TCP state. Every endpoint has
// two: one since its last interval report and one since the start.
//
// Thread safety: worker thread only.
#pragma once

#include <cstdint>

#include "common/records.h"

namespace tarnstock {

struct flow_statistics {
  uint64_t bytes_read = 0;     // bytes received on the test connection
  uint64_t bytes_written = 0;  // bytes sent, request and response blocks together
  uint32_t request_blocks_read = 0;
  uint32_t request_blocks_written = 0;
  uint32_t response_blocks_read = 0;
  uint32_t response_blocks_written = 0;
  double iat_min = statistics_minimum_start;  // seconds, inter-arrival times
  double iat_max = statistics_maximum_start;
  double iat_sum = 0;
  double delay_min = statistics_minimum_start;  // seconds, one-way delays
  double delay_max = statistics_maximum_start;
  double delay_sum = 0;
  double rtt_min = statistics_minimum_start;  // seconds, round-trip times
  double rtt_max = statistics_maximum_start;
  double rtt_sum = 0;
  tcp_snapshot tcp;       // the last kernel TCP snapshot taken into this block; a reset keeps it
  tcp_counters counters;  // the kernel's cumulative counters at that snapshot
};

// Sets the counters and the min/max/sum triples to their reset values; the
// kernel TCP values stay.
inline void flow_statistics_reset(flow_statistics& s) {
  s.bytes_read = 0;
  s.bytes_written = 0;
  s.request_blocks_read = 0;
  s.request_blocks_written = 0;
  s.response_blocks_read = 0;
  s.response_blocks_written = 0;
  s.iat_min = s.delay_min = s.rtt_min = statistics_minimum_start;
  s.iat_max = s.delay_max = s.rtt_max = statistics_maximum_start;
  s.iat_sum = s.delay_sum = s.rtt_sum = 0;
}

// Adds one sample x to a min/max/sum triple.
inline void statistics_add_sample(double& minimum, double& maximum, double& sum, double x) {
  if (x < minimum) minimum = x;
  if (x > maximum) maximum = x;
  sum += x;
}

}  // namespace tarnstock
