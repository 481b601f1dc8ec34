#include "stop/daemon_call.h"

#include "common/protocol.h"
#include "stop/stop_sigint.h"

namespace tarnstock {

rpc_outcome daemon_call_stop_all(rpc_client& client, const char* url, long time_limit_ms) {
  fault_state fault;
  unique_value params(build_stop_flow_call(&fault.env, -1));
  if (fault.env.fault_occurred) return rpc_outcome_from_fault(fault.env);
  rpc_call_limits limits;
  limits.time_limit_ms = time_limit_ms;
  limits.abandon = &call_abandon_requested;
  rpc_outcome outcome = rpc_client_call(client, url, method_stop_flow, params.get(), limits);
  // A SIGINT gives up one call, the one it came during or the next.
  call_abandon_requested.store(false);
  return outcome;
}

}  // namespace tarnstock
