/*
 * Sets the limits of the controller's XML-RPC calls and decides what a failed start-up call means.
 * Start-up and polling calls can be abandoned through stop_requested, stop calls only run out of
 * time. rpc_call_or_fatal returns a success or an abandoned outcome, and hands other faults to
 * run_fault_fatal.
 */
#include "controller/rpc_call.h"

#include "common/diagnostics.h"
#include "controller/report_poll.h"
#include "controller/stop_phase.h"
#include "controller/stop_requested.h"

namespace tarnstock {

rpc_call_limits start_call_limits() {
  rpc_call_limits limits;
  limits.abandon = &stop_requested;
  return limits;
}

rpc_call_limits poll_call_limits() {
  rpc_call_limits limits;
  limits.time_limit_ms = poll_call_time_limit_ms;
  limits.abandon = &stop_requested;
  limits.abandon_grace_ms = poll_call_grace_ms;
  return limits;
}

rpc_call_limits stop_call_limits() {
  rpc_call_limits limits;
  // No abandon flag, because a stop may already be requested when these calls are made.
  limits.time_limit_ms = stop_call_time_limit_ms;
  return limits;
}

void run_fault_fatal(controller_state& state, int code, const char* text) {
  flows_stop(state);
  reports_drop_after_stop(state);
  print_fatal(0, "XML-RPC Fault: %s (%d)", text, code);
}

void run_fault_fatal(controller_state& state, const xmlrpc_env& env) {
  run_fault_fatal(state, env.fault_code, env.fault_string);
}

bool start_call_stopped(const rpc_outcome& outcome) {
  return outcome.kind == rpc_outcome_abandoned || stop_requested.load();
}

rpc_outcome rpc_call_or_fatal(controller_state& state, rpc_client& client, const std::string& url,
                              const char* method, xmlrpc_value* params) {
  rpc_outcome outcome = rpc_client_call(client, url, method, params, start_call_limits());
  if (outcome.kind == rpc_outcome_success) return outcome;
  if (!start_call_stopped(outcome)) {
    run_fault_fatal(state, outcome.fault_code, outcome.fault_text.c_str());
  }
  // A fault that arrives once a stop is requested becomes abandoned too, so callers test one kind.
  outcome.kind = rpc_outcome_abandoned;
  return outcome;
}

}  // namespace tarnstock
