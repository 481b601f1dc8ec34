#include "controller/daemon_checks.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "common/diagnostics.h"
#include "common/protocol.h"
#include "common/text_escape.h"
#include "common/version_text.h"
#include "controller/daemon_calls.h"
#include "controller/stop_requested.h"

namespace tarnstock {

namespace {

// An HTTP 400 answer to get_version means the daemon's XML-RPC server could
// not even parse the call, which an old library does with a numeric IPv6
// address in the Host header.
bool fault_is_bad_request(const rpc_outcome& outcome) {
  return strcasestr(outcome.fault_text.c_str(), "response code is 400") != nullptr;
}

// A system text of a daemon as it is kept: cut to its longest length. It is
// escaped where it is printed, so that the JSON output can carry it as sent.
std::string text_kept(const std::string& text) { return text.substr(0, max_os_text_length); }

}  // namespace

bool daemons_check_versions(controller_state& state, rpc_client& client) {
  bool other_version = false;
  for (const std::unique_ptr<daemon_record>& daemon : state.daemons.daemons) {
    if (stop_requested.load()) return false;
    const rpc_outcome outcome =
        rpc_client_call(client, daemon->url, method_get_version, nullptr, start_call_limits());
    if (outcome.kind != rpc_outcome_success) {
      if (start_call_stopped(outcome)) return false;
      if (fault_is_bad_request(outcome)) {
        print_fatal(0,
                    "node %s could not parse request.You are probably trying to use a numeric "
                    "IPv6 address and the node's libxmlrpc is too old, please upgrade!",
                    daemon->url.c_str());
      }
      run_fault_fatal(state, outcome.fault_code, outcome.fault_text.c_str());
    }
    fault_state fault;
    version_reply version;
    decode_version_reply(&fault.env, outcome.result.get(), version);
    if (fault.env.fault_occurred) run_fault_fatal(state, fault.env);
    daemon->version = version.version;
    daemon->api_version = version.api_version;
    daemon->os_name = text_kept(version.os_name);
    daemon->os_release = text_kept(version.os_release);
    if (version.version != tarnstock_version) {
      print_diagnostic(diag_warning, 0, "node %s uses version %s", daemon->url.c_str(),
                       text_escape(version.version).c_str());
      other_version = true;
    }
  }
  if (other_version) {
    print_diagnostic(diag_warning, 0, "our version is %s\n\nContinuing in 5 seconds",
                     tarnstock_version);
    // The SIGINT handler does not restart system calls, so a first Ctrl+C
    // ends the pause at once and is seen before the next call.
    sleep(version_warning_pause);
  }
  return true;
}

bool daemons_check_status(controller_state& state, rpc_client& client) {
  for (const std::unique_ptr<daemon_record>& daemon : state.daemons.daemons) {
    if (stop_requested.load()) return false;
    const rpc_outcome reply = rpc_call_or_fatal(state, client, daemon->url, method_get_status);
    if (reply.kind == rpc_outcome_abandoned) return false;
    fault_state fault;
    status_reply status;
    decode_status_reply(&fault.env, reply.result.get(), status);
    if (fault.env.fault_occurred) run_fault_fatal(state, fault.env);
    if (status.started != 0 || status.num_flows != 0) {
      print_fatal(0, "node %s is busy. %d flows, started=%d", daemon->url.c_str(), status.num_flows,
                  status.started);
    }
    daemon->dropped_known = status.dropped_known;
    daemon->dropped_at_start = status.dropped_interval_reports;
  }
  return true;
}

void daemons_check_dropped_reports(controller_state& state, rpc_client& client) {
  for (const std::unique_ptr<daemon_record>& daemon : state.daemons.daemons) {
    if (!daemon->dropped_known || state.unanswered_urls.count(daemon->url) != 0) continue;
    const rpc_outcome outcome =
        rpc_client_call(client, daemon->url, method_get_status, nullptr, stop_call_limits());
    if (outcome.kind != rpc_outcome_success) {
      if (outcome.timed_out) state.unanswered_urls.insert(daemon->url);
      continue;
    }
    fault_state fault;
    status_reply status;
    decode_status_reply(&fault.env, outcome.result.get(), status);
    if (fault.env.fault_occurred || !status.dropped_known) continue;
    // An equal count means no drop; a smaller one, a daemon restarted under
    // the URL, whose drops during the run are unknown.
    if (status.dropped_interval_reports <= daemon->dropped_at_start) continue;
    const uint64_t dropped = status.dropped_interval_reports - daemon->dropped_at_start;
    print_diagnostic(diag_warning, 0, dropped_reports_warning, daemon->url.c_str(),
                     static_cast<unsigned long long>(dropped));
  }
}

}  // namespace tarnstock
