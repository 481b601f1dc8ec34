// What follows once the whole command line is read: every flow of the test
// is completed (each endpoint reads for as long as the other writes, and an
// endpoint without -H gets the local host's RPC endpoint) and checked as a
// whole (delays, durations, rates and block sizes of both endpoints).
//
// Thread safety: start-up only, on the main thread.
#pragma once

#include <cstdint>

#include "controller/controller_state.h"
#include "controller/option_outcome.h"

namespace tarnstock {

// Refuses a -F flow id at or above the number of flows (with the usage
// hint), then completes flows 0 to num_flows-1. Ends the process (fatal
// diagnostic) when memory for a registry entry runs out.
option_outcome flows_complete(controller_state& state, int32_t largest_flow_id);

// The checks across the settings of each flow, in flow order; the first that
// fails is returned, without the usage hint.
option_outcome flows_check(const controller_state& state);

}  // namespace tarnstock
