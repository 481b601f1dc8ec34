/*
 * Puts the run's shared state at its starting values and, as a separate step that can fail, seeds
 * the flow slots.
 */
#include "controller/controller_state.h"

namespace tarnstock {

void controller_state_set_defaults(controller_state& state) {
  run_settings_set_defaults(state.settings);
  for (controller_flow& flow : state.flows) flow_set_defaults(flow);
  state.registry.targets.clear();
  state.daemons.daemons.clear();
  report_table_init(state.columns);
  state.unmatched_reports = 0;
  state.unanswered_urls.clear();
}

int controller_state_read_seeds(controller_state& state) {
  for (controller_flow& flow : state.flows) {
    // Earlier slots keep their new seeds when a later read fails.
    if (int error = flow_read_random_seed(flow); error != 0) return error;
  }
  return 0;
}

}  // namespace tarnstock
