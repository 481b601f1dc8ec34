/*
 * Sends one stop-all call and picks its time limit; the call shares an atomic flag with the SIGINT
 * handler, which can cut it short.
 */
#include "stop/daemon_call.h"

#include <cerrno>
#include <cstdlib>

#include "common/protocol.h"
#include "stop/stop_sigint.h"

namespace tarnstock {

long daemon_call_time_limit_from_environment() {
  const char* text = std::getenv(daemon_call_time_limit_variable);
  if (text == nullptr || *text == '\0') return daemon_call_time_limit_ms;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an older error would reject a good
  // value.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // The variable can only shorten the wait: 250 gives 250, while 20000, 0 and 5x all fall back to
  // 10000.
  if (errno != 0 || *end != '\0' || value < 1 || value > daemon_call_time_limit_ms) {
    return daemon_call_time_limit_ms;
  }
  return value;
}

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
