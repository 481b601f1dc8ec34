#include "controller/report_poll.h"

#include <algorithm>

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

// Fetches and drops the reports the daemon at url holds, asking again while
// it says it holds more. Returns their number; a call that does not succeed,
// or a reply that is no get_reports reply, ends the fetching and is left in
// failure (kind fault or abandoned), which is success otherwise.
int32_t daemon_drop_reports(rpc_client& client, const std::string& url,
                            const rpc_call_limits& limits, rpc_outcome& failure) {
  int32_t dropped = 0;
  failure = rpc_outcome{};
  failure.kind = rpc_outcome_success;
  const int32_t most_replies = poll_replies_per_daemon(max_flows);
  for (int32_t replies = 0; replies < most_replies; ++replies) {
    rpc_outcome outcome = rpc_client_call(client, url, method_get_reports, nullptr, limits);
    if (outcome.kind != rpc_outcome_success) {
      failure = std::move(outcome);
      break;
    }
    fault_state fault;
    int size = 0;
    int more = 0;
    reports_reply_read_flag(&fault.env, outcome.result.get(), size, more);
    if (fault.env.fault_occurred) {
      failure = rpc_outcome_from_fault(fault.env);
      break;
    }
    if (size > 1) dropped += size - 1;
    if (more == 0) break;
  }
  return dropped;
}

}  // namespace

bool stale_reports_discard(controller_state& state, rpc_client& client) {
  for (const auto& daemon : state.daemons.daemons) {
    if (stop_requested.load()) return false;
    rpc_outcome failure;
    const int32_t discarded =
        daemon_drop_reports(client, daemon->url, start_call_limits(), failure);
    if (failure.kind != rpc_outcome_success) {
      if (failure.kind == rpc_outcome_abandoned || stop_requested.load()) return false;
      run_fault_fatal(state, client, failure.fault_code, failure.fault_text.c_str());
    }
    if (discarded > 0) {
      print_diagnostic(diag_warning, 0, stale_reports_warning, discarded, daemon->url.c_str());
    }
  }
  return true;
}

void reports_drop_after_stop(controller_state& state, rpc_client& client) {
  for (const auto& daemon : state.daemons.daemons) {
    if (state.unanswered_urls.count(daemon->url) != 0) continue;
    rpc_outcome failure;
    daemon_drop_reports(client, daemon->url, stop_call_limits(), failure);
    if (failure.timed_out) state.unanswered_urls.insert(daemon->url);
  }
}

int32_t poll_replies_per_daemon(int32_t num_flows) {
  // Both endpoints of every flow may be on one daemon, which holds no more
  // than its largest number at once; their final reports may all be queued.
  const int64_t endpoints = 2 * static_cast<int64_t>(num_flows);
  const int64_t held = std::min<int64_t>(endpoints, max_endpoints_per_daemon);
  const int64_t most = max_queued_interval_reports_for(held) + endpoints;
  return static_cast<int32_t>(most / max_reports_per_reply + 2);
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
