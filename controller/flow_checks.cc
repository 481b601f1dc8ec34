/*
 * Derives the settings that follow from the command line and refuses combinations that make no
 * sense together. flows_complete fills in each flow's read side and missing control targets;
 * flows_check then looks for the first flow that breaks a rule. The checks read only the write
 * settings, rates and block sizes, so they do not depend on the derived values.
 */
#include "controller/flow_checks.h"

#include <new>

#include "common/diagnostics.h"

namespace tarnstock {

namespace {

// Mirrors the write side of each endpoint into the read side of the other: a source that writes
// for 10 s after a 2 s delay gives the destination a read delay of 2 and a read duration of 10.
// Running it again gives the same result.
void flow_complete(controller_flow& flow, control_registry& registry) {
  flow_params& source = flow.settings[endpoint_source];
  flow_params& destination = flow.settings[endpoint_destination];
  source.read_delay = destination.write_delay;
  source.read_duration = destination.write_duration;
  destination.read_delay = source.write_delay;
  destination.read_duration = source.write_duration;
  for (endpoint_info& endpoint : flow.endpoint) {
    // A target that is already set is kept.
    if (endpoint.target == nullptr) endpoint.target = &registry_local_target(registry);
  }
}

// A block size of 0 cannot be too big for any rate, and is not divided by;
// the daemon refuses block sizes below 40 on its own.
bool block_too_big_for_rate(const flow_params& settings) {
  // True when the rate is smaller than one block: a rate of 8000 with blocks of 8192 is refused,
  // one of 8192 passes.
  return settings.write_rate != 0 && settings.maximum_block_size != 0 &&
         settings.write_rate / settings.maximum_block_size < 1;
}

option_outcome flow_check(const controller_flow& flow, int32_t id) {
  const flow_params& source = flow.settings[endpoint_source];
  const flow_params& destination = flow.settings[endpoint_destination];
  // With late connecting, a destination that writes may not start before the source: a source
  // delay of 3 s against a destination delay of 1 s is refused, equal delays pass.
  if (destination.write_duration > 0 && flow.late_connect &&
      source.write_delay > destination.write_delay) {
    return option_failure(
        false, "server flow %d starts earlier than client flow while late connecting", id);
  }
  if (source.write_delay > 0 && source.write_duration == 0) {
    return option_failure(false, "client flow %d has a delay but no runtime", id);
  }
  if (destination.write_duration == 0 && destination.write_delay > 0) {
    return option_failure(false, "server flow %d has a delay but no runtime", id);
  }
  // One direction without a runtime is fine, as in a plain bulk flow; only a flow in which neither
  // endpoint writes is refused.
  if (source.write_duration == 0 && destination.write_duration == 0) {
    return option_failure(false, "server and client flow have both zero runtime for flow %d", id);
  }
  for (const endpoint_role endpoint : {endpoint_source, endpoint_destination}) {
    const flow_params& settings = flow.settings[endpoint];
    if (settings.flow_control != 0 && !flow.rate_text[endpoint].has_value()) {
      return option_failure(false, "flow %d has flow control enabled but no rate", id);
    }
    if (block_too_big_for_rate(settings)) {
      return option_failure(false, "client block size for flow %u is too big for specified rate",
                            static_cast<unsigned>(id));
    }
  }
  return {};
}

}  // namespace

option_outcome flows_complete(controller_state& state, int32_t largest_flow_id) {
  const int32_t num_flows = state.settings.num_flows;
  // Checked before any flow is touched, so a refusal leaves the state as it was.
  if (largest_flow_id >= num_flows) {
    return option_failure(true, "must not specify option for non-existing flow");
  }
  try {
    for (int32_t id = 0; id < num_flows; ++id) {
      flow_complete(state.flows[static_cast<size_t>(id)], state.registry);
    }
  } catch (const std::bad_alloc&) {
    print_fatal(0, "could not allocate memory for flows rpc info");
  }
  return {};
}

option_outcome flows_check(const controller_state& state) {
  for (int32_t id = 0; id < state.settings.num_flows; ++id) {
    // A default outcome carries action_continue, so anything else is a failure and later flows are
    // not looked at.
    if (option_outcome outcome = flow_check(state.flows[static_cast<size_t>(id)], id);
        outcome.action != action_continue) {
      return outcome;
    }
  }
  return {};
}

}  // namespace tarnstock
