// The header line printed before a test starts and the final report printed
// after it: two lines per flow, source and destination, built from each
// endpoint's last final report, the settings the controller sent and what
// the daemons answered during preparation. Both go through write_output.
//
// Thread safety: the controller is single-threaded.
#pragma once

#include "controller/controller_state.h"

namespace tarnstock {

// The rates of one final report as its final line shows them, taken over
// the longer of the real writing and reading times. A rate is 0 where the
// duration is not positive or the division gives no number.
struct final_rates {
  double real_write = 0;               // seconds: the report's span less the write delay
  double real_read = 0;                // seconds: the report's span less the read delay
  double duration = 0;                 // seconds: the larger of the two
  double out_bytes_per_second = 0;     // bytes written / duration
  double in_bytes_per_second = 0;      // bytes read / duration
  double transactions_per_second = 0;  // response blocks read / duration
};

// The rates of report, a final report of an endpoint with these settings;
// real_write is 0 without a write duration, real_read without a read one.
final_rates final_report_rates(const flow_params& settings, const report_record& report);

// Prints "# Date: ..., controlling host = ..., number of flows = ..., ...".
void print_header_line(controller_state& state);

// Prints the final report of every flow (and its JSON lines, with --json)
// and releases the stored final reports.
void print_final_report(controller_state& state);

}  // namespace tarnstock
