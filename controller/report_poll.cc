#include "controller/report_poll.h"

#include "common/diagnostics.h"
#include "common/protocol.h"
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

}  // namespace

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
