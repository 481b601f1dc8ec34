// The traffic a flow endpoint writes: -G, stochastic traffic generation (a
// distribution for the request size, the response size or the gap), and -R,
// the send rate.
//
// Thread safety: start-up only, on the main thread.
#pragma once

#include <cstdint>

#include "common/records.h"
#include "controller/command_line.h"
#include "controller/flow_table.h"

namespace tarnstock {

// The smallest value that a signed 32-bit setting (write_rate,
// maximum_block_size) cannot hold. Rates and sizes from this value on are
// refused rather than converted.
constexpr double int32_setting_limit = 2147483648.0;

// -G with value P:D:#1[:#2] at one endpoint of the flow. A constant (#1) or
// uniform (#2) distribution raises the block size of both endpoints of the
// flow to that value. Returns action_continue or a failure with the usage
// hint.
option_outcome traffic_option_apply(controller_flow& flow, int32_t flow_id, endpoint_role endpoint,
                                    const char* value);

// -R with value #.#UT (a number, a unit letter z, k, M or G, a type letter b
// or B) at one endpoint of the flow: sets write_rate in bytes per second and
// keeps the value as rate_text. Returns action_continue or a failure with the
// usage hint.
option_outcome rate_option_apply(controller_flow& flow, int32_t flow_id, endpoint_role endpoint,
                                 const char* display_name, const char* value);

}  // namespace tarnstock
