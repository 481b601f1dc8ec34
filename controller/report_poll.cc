#include "controller/report_poll.h"

#include "common/diagnostics.h"
#include "common/protocol.h"
#include "controller/flow_table.h"
#include "controller/report_dispatch.h"
#include "controller/rpc_call.h"
#include "controller/sigint.h"

namespace tarnstock {

namespace {

enum fetch_result {
  fetch_done,       // the daemon holds no more, or the call failed
  fetch_more,       // the daemon says it holds more
  fetch_abandoned,  // given up for a stop
};

// One get_reports call at url.
fetch_result daemon_fetch_reports(controller_state& state, rpc_client& client,
                                  const std::string& url, poll_pass pass) {
  const rpc_outcome outcome =
      rpc_client_call(client, url, method_get_reports, nullptr,
                      pass == poll_pass_running ? poll_call_limits() : stop_call_limits());
  if (outcome.kind == rpc_outcome_abandoned) return fetch_abandoned;
  if (outcome.kind == rpc_outcome_fault) {
    print_diagnostic(diag_error, 0, get_reports_fault_error, outcome.fault_text.c_str(),
                     outcome.fault_code);
    return fetch_done;
  }
  return reports_reply_dispatch(state, outcome.result.get()) ? fetch_more : fetch_done;
}

// Fetches and drops the reports the daemon at url holds. Returns their
// number; -1 when a stop is requested.
int32_t daemon_discard_reports(controller_state& state, rpc_client& client,
                               const std::string& url) {
  int32_t discarded = 0;
  const int32_t most_replies = poll_replies_per_daemon(max_flows);
  for (int32_t replies = 0; replies < most_replies; ++replies) {
    const unique_value reply = rpc_call_or_fatal(state, client, url, method_get_reports);
    if (reply == nullptr) return -1;  // abandoned for the stop
    fault_state fault;
    int size = 0;
    int more = 0;
    reports_reply_read_flag(&fault.env, reply.get(), size, more);
    if (fault.env.fault_occurred) run_fault_fatal(state, client, fault.env);
    if (size > 1) discarded += size - 1;
    if (more == 0) break;
  }
  return discarded;
}

}  // namespace

bool stale_reports_discard(controller_state& state, rpc_client& client) {
  for (const auto& daemon : state.daemons.daemons) {
    if (stop_requested.load()) return false;
    const int32_t discarded = daemon_discard_reports(state, client, daemon->url);
    if (discarded < 0) return false;
    if (discarded > 0) {
      print_diagnostic(diag_warning, 0, stale_reports_warning, discarded, daemon->url.c_str());
    }
  }
  return true;
}

int32_t poll_replies_per_daemon(int32_t num_flows) {
  return (max_queued_interval_reports + 2 * num_flows) / max_reports_per_reply + 2;
}

void poll_reports(controller_state& state, rpc_client& client, poll_pass pass) {
  const int32_t most_replies = poll_replies_per_daemon(state.settings.num_flows);
  for (const auto& daemon : state.daemons.daemons) {
    if (pass == poll_pass_running && stop_requested.load()) return;
    if (pass == poll_pass_last && state.unanswered_urls.count(daemon->url) != 0) continue;
    // A daemon sends at most 50 reports per reply and says when it holds
    // more; those are fetched at once, before the next daemon.
    for (int32_t replies = 0; replies < most_replies; ++replies) {
      const fetch_result fetched = daemon_fetch_reports(state, client, daemon->url, pass);
      if (fetched == fetch_abandoned) return;
      if (fetched == fetch_done) break;
      if (pass == poll_pass_running && stop_requested.load()) return;
    }
  }
}

}  // namespace tarnstock
