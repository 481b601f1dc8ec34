// The ids of the interval table's kernel columns as the table has always
// placed them, for the tests of what the table shows where: the table makes
// them from common/report_layout.h, the tests hold them to these.
//
// Thread safety: constants.
#pragma once

#include <cstdint>

namespace tarnstock {

enum kernel_column_id : int32_t {
  column_cwnd = 16,
  column_ssthresh = 17,
  column_unacked = 18,
  column_sacked = 19,
  column_lost = 20,
  column_retrans = 21,
  column_retransmits = 22,
  column_fackets = 23,
  column_reordering = 24,
  column_backoff = 25,
  column_rtt = 26,
  column_rttvar = 27,
  column_rto = 28,
  column_ca_state = 29,
  column_mss = 30,
};

}  // namespace tarnstock
