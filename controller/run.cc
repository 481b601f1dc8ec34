#include "controller/run.h"

#include <cstdlib>
#include <string>

#include "common/diagnostics.h"
#include "controller/control_registry.h"
#include "controller/daemon_checks.h"
#include "controller/final_report.h"
#include "controller/flow_endpoints.h"
#include "controller/json_output.h"
#include "controller/output.h"
#include "controller/polling.h"
#include "controller/report_columns.h"
#include "controller/report_poll.h"
#include "controller/stop_requested.h"

namespace tarnstock {

namespace {

// Discovery to the start of the flows. Returns false as soon as a stop is
// requested at one of the test points.
bool test_start(controller_state& state, rpc_client& client) {
  if (stop_requested.load()) return false;  // a Ctrl+C during start-up
  if (!daemons_discover(state, client)) return false;
  if (!daemons_check_versions(state, client)) return false;
  if (!daemons_check_status(state, client)) return false;
  if (!flows_prepare(state)) return false;
  print_header_line(state);
  report_table_adjust_to_daemons(state.columns, state.daemons, state.settings.stack_unit);
  if (!stale_reports_discard(state)) return false;
  if (!flows_start(state)) return false;
  // After the start, so that building the line (60 ms at 2048 flows) never
  // delays it; the first rows come an interval later.
  json_write_run(state);
  return true;
}

void run_clean_up(controller_state& state) {
  state.registry.targets.clear();
  state.daemons.daemons.clear();
  std::string error;
  if (!log_file_close(state.settings, error)) print_fatal(0, "%s", error.c_str());
  if (!json_output_close(state.settings, error)) print_fatal(0, "%s", error.c_str());
}

}  // namespace

int controller_run(controller_state& state, rpc_client& client) {
  // A stop request (the first SIGINT, a closed standard output) abandons
  // the call in progress, each kind of call as daemon_calls.h describes, so
  // that a daemon which never answers cannot keep the run from its stop
  // phase and final report.
  if (test_start(state, client)) flows_poll(state);

  flows_stop(state);
  poll_reports(state, poll_pass_last);
  daemons_check_dropped_reports(state, client);
  print_final_report(state);
  json_write_end(state, stop_requested.load());

  run_clean_up(state);
  return screen_output_closed() ? EXIT_FAILURE : EXIT_SUCCESS;
}

}  // namespace tarnstock
