#include "controller/run.h"

#include <string>

#include "common/diagnostics.h"
#include "controller/column_adjustment.h"
#include "controller/daemon_checks.h"
#include "controller/discovery.h"
#include "controller/final_report.h"
#include "controller/output.h"
#include "controller/polling.h"
#include "controller/preparation.h"
#include "controller/report_poll.h"
#include "controller/sigint.h"
#include "controller/stop_phase.h"

namespace tarnstock {

namespace {

// Discovery to the start of the flows. Returns false as soon as a stop is
// requested at one of the test points.
bool test_start(controller_state& state, xmlrpc_env* env, xmlrpc_client* client,
                poll_clock& clock) {
  if (stop_requested.load()) return false;  // a Ctrl+C during start-up
  if (!daemons_discover(state, env, client)) return false;
  if (!daemons_check_versions(state, env, client)) return false;
  if (!daemons_check_status(state, env, client)) return false;
  if (!flows_prepare(state, env, client)) return false;
  print_header_line(state);
  report_table_adjust_to_daemons(state.columns, state.daemons, state.settings.stack_unit);
  return flows_start(state, env, client, clock);
}

void run_clean_up(controller_state& state) {
  state.registry.targets.clear();
  state.daemons.daemons.clear();
  std::string error;
  if (!log_file_close(state.settings, error)) print_fatal(0, "%s", error.c_str());
}

}  // namespace

int controller_run(controller_state& state, xmlrpc_env* env, unique_client client) {
  // Until the flows are started the first SIGINT also makes the client give
  // up a call in progress, so that a daemon which takes the connection but
  // never answers does not hold the run. While polling, a call is left to
  // finish: daemons that answered so far answer at once, and an abandoned
  // get_reports would only add an error to a graceful stop.
  xmlrpc_client_set_interrupt(client.get(), &sigint_call_interrupt);
  poll_clock clock;
  const bool started = test_start(state, env, client.get(), clock);
  xmlrpc_client_set_interrupt(client.get(), nullptr);
  if (started) flows_poll(state, client.get(), clock);

  flows_stop(state);
  poll_reports(state, client.get());
  print_final_report(state);

  run_clean_up(state);
  client.reset();
  return 0;
}

}  // namespace tarnstock
