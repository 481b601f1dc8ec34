#include "stop/stop_tool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/diagnostics.h"
#include "common/protocol.h"
#include "common/rpc_client.h"
#include "stop/stop_command_line.h"
#include "stop/stop_sigint.h"
#include "stop/stop_target.h"

namespace tarnstock {

namespace {

// Milliseconds one call may take before it is given up. A healthy daemon
// answers within milliseconds (its worker handles a request within one
// 10 ms cycle); the limit only has to end waits on daemons that will never
// answer: one that is stopped, hung or black-holed would otherwise hold the
// tool (and every address after it) for minutes or for ever.
constexpr long call_time_limit_ms = 10000;

// The environment variable that replaces call_time_limit_ms, so that the
// tool's own tests need not wait 10 s for each silent peer: a whole number
// of milliseconds from 1 to call_time_limit_ms. Not meant for users, and not
// in the help.
constexpr const char* call_time_limit_variable = "TARNSTOCK_STOP_CALL_TIMEOUT";

// The limit of each call in milliseconds: the value of
// call_time_limit_variable where it is set and valid, else call_time_limit_ms.
long call_time_limit_from_environment() {
  const char* text = std::getenv(call_time_limit_variable);
  if (text == nullptr || *text == '\0') return call_time_limit_ms;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > call_time_limit_ms) {
    return call_time_limit_ms;
  }
  return value;
}

// stop_flow with flow_id -1 ("all flows") at url, within time_limit_ms and
// given up at once by the first SIGINT (stop_sigint.h), which gives up one
// call: the one it came during or the next.
rpc_outcome stop_all_flows(rpc_client& client, const std::string& url, long time_limit_ms) {
  fault_state fault;
  unique_value params(build_stop_flow_call(&fault.env, -1));
  if (fault.env.fault_occurred) return rpc_outcome_from_fault(fault.env);
  rpc_call_limits limits;
  limits.time_limit_ms = time_limit_ms;
  limits.abandon = &call_abandon_requested;
  rpc_outcome outcome = rpc_client_call(client, url, method_stop_flow, params.get(), limits);
  call_abandon_requested.store(false);
  return outcome;
}

void stop_address(rpc_client& client, long time_limit_ms, const char* address) {
  const stop_target target = stop_target_from_address(address);
  if (!target.host_valid) {
    print_diagnostic(diag_error, 0, "invalid IPv6 address '%s' for RPC", target.host.c_str());
  }
  if (!target.port_valid) print_diagnostic(diag_error, 0, "invalid port for RPC");
  if (target.url.empty()) print_fatal(0, "could not allocate memory for RPC URL");

  std::printf("Stopping all flows on %s\n", target.url.c_str());
  // Flushed before the call so that the line comes before any warning about
  // it, also when standard output is a pipe.
  std::fflush(stdout);

  // A client whose set-up failed is reported for every address, which is
  // still announced.
  if (!rpc_client_ready(client)) {
    print_diagnostic(diag_warning, 0, "could not stop flows on %s: %s", target.url.c_str(),
                     client.error.c_str());
    return;
  }
  const rpc_outcome outcome = stop_all_flows(client, target.url, time_limit_ms);
  if (outcome.kind == rpc_outcome_abandoned) {
    print_diagnostic(diag_warning, 0, "could not stop flows on %s: call abandoned on SIGINT",
                     target.url.c_str());
  } else if (outcome.kind == rpc_outcome_fault) {
    print_diagnostic(diag_warning, 0, "could not stop flows on %s: %s (%d)", target.url.c_str(),
                     outcome.fault_text.c_str(), outcome.fault_code);
  }
}

int run_parsed(option_parser& parser, int argc, const char* const* argv) {
  switch (stop_command_line_read(parser, argc, argv)) {
    case stop_command_exit_success:
      return EXIT_SUCCESS;
    case stop_command_exit_failure:
      return EXIT_FAILURE;
    case stop_command_run:
      break;
  }
  if (!stop_sigint_install()) print_fatal(0, "could not set handler for SIGINT");
  const rpc_client_library library;
  rpc_client client;
  rpc_client_create(client, library);
  const long time_limit_ms = call_time_limit_from_environment();
  const int32_t count = option_parser_count(parser);
  for (int32_t i = 0; i < count; ++i) {
    stop_address(client, time_limit_ms, option_parser_argument(parser, i));
  }
  return EXIT_SUCCESS;
}

}  // namespace

int stop_tool_run(int argc, const char* const* argv) {
  option_parser parser;
  const int status = run_parsed(parser, argc, argv);
  option_parser_free(parser);
  return status;
}

}  // namespace tarnstock
