#include "controller/report_poll.h"

#include <algorithm>
#include <vector>

#include "common/diagnostics.h"
#include "common/protocol.h"
#include "controller/daemon_calls.h"
#include "controller/flow_table.h"
#include "controller/output.h"
#include "controller/report_dispatch.h"
#include "controller/stop_requested.h"

namespace tarnstock {

namespace {

// The fetching of one pass, lane by lane: the daemon each lane asks, how
// many replies it has had and whether it is done.
struct fetch_lanes {
  std::vector<const daemon_record*> daemons;  // [lane]
  std::vector<int32_t> replies;               // [lane]
  std::vector<bool> done;                     // [lane]
  int32_t most_replies = 0;
  rpc_call_limits limits;
  rpc_reply_form form = rpc_reply_parsed;
  bool abandoned = false;
};

fetch_lanes fetch_lanes_make(std::vector<const daemon_record*> daemons, int32_t most_replies,
                             const rpc_call_limits& limits) {
  fetch_lanes lanes;
  lanes.daemons = std::move(daemons);
  lanes.replies.assign(lanes.daemons.size(), 0);
  lanes.done.assign(lanes.daemons.size(), false);
  lanes.most_replies = most_replies;
  lanes.limits = limits;
  return lanes;
}

// The next get_reports call of a lane: a daemon is asked once, and again at
// once while it says it holds more, at most most_replies times.
bool fetch_next_call(const fetch_lanes& lanes, size_t lane, lane_call& call) {
  if (lanes.abandoned || lanes.done[lane] || lanes.replies[lane] >= lanes.most_replies) {
    return false;
  }
  call.url = lanes.daemons[lane]->url;
  call.method = method_get_reports;
  call.limits = lanes.limits;
  call.form = lanes.form;
  return true;
}

// Runs the lanes; took(lane, outcome) takes each reply and returns whether
// the daemon holds more. A call abandoned for a stop ends the handing out
// of calls.
template <typename take_reply>
void fetch_run(fetch_lanes& lanes, take_reply took) {
  lane_work work;
  work.next_call = [&lanes](size_t lane, lane_call& call) {
    return fetch_next_call(lanes, lane, call);
  };
  work.call_ended = [&lanes, &took](size_t lane, rpc_outcome& outcome) {
    ++lanes.replies[lane];
    if (outcome.kind == rpc_outcome_abandoned) lanes.abandoned = true;
    lanes.done[lane] = !took(lane, outcome);
  };
  std::string error;
  if (!lanes_run(lanes.daemons.size(), work, error)) {
    print_diagnostic(diag_error, 0, get_reports_fault_error, error.c_str(), rpc_fault_network);
  }
}

// Counts the reports of a get_reports reply that is dropped unread. A call
// that does not succeed, or a reply that is no get_reports reply, ends the
// lane's fetching and is kept in failure (the first one of the run).
bool drop_reply(rpc_outcome& outcome, int32_t& dropped, rpc_outcome& failure) {
  if (outcome.kind != rpc_outcome_success) {
    if (failure.kind == rpc_outcome_success) failure = std::move(outcome);
    return false;
  }
  fault_state fault;
  int size = 0;
  int more = 0;
  reports_reply_read_flag(&fault.env, outcome.result.get(), size, more);
  if (fault.env.fault_occurred) {
    if (failure.kind == rpc_outcome_success) failure = rpc_outcome_from_fault(fault.env);
    return false;
  }
  if (size > 1) dropped += size - 1;
  return more != 0;
}

// Fetches and drops the reports every daemon holds, all daemons at once,
// asking each again while it says it holds more. dropped gets each daemon's
// count; failure the first call that did not succeed, or the first reply
// that is no get_reports reply (kind success when there was none).
void daemons_drop_reports(const std::vector<const daemon_record*>& daemons,
                          const rpc_call_limits& limits, std::vector<int32_t>& dropped,
                          std::vector<bool>& timed_out, rpc_outcome& failure) {
  failure = rpc_outcome{};
  failure.kind = rpc_outcome_success;
  dropped.assign(daemons.size(), 0);
  timed_out.assign(daemons.size(), false);
  fetch_lanes lanes = fetch_lanes_make(daemons, poll_replies_per_daemon(max_test_flows), limits);
  fetch_run(lanes, [&](size_t lane, rpc_outcome& outcome) {
    if (outcome.timed_out) timed_out[lane] = true;
    return drop_reply(outcome, dropped[lane], failure);
  });
}

std::vector<const daemon_record*> all_daemons(const controller_state& state) {
  std::vector<const daemon_record*> daemons;
  for (const auto& daemon : state.daemons.daemons) daemons.push_back(daemon.get());
  return daemons;
}

// Takes one raw get_reports reply of a pass from url: prints a fault as an
// error, or dispatches the reports under the dispatch lock. The body is read
// outside the lock, by the reader into decoded, or, in a form the reader
// leaves alone, by the library. Returns whether the daemon holds more.
bool poll_reply_take(controller_state& state, std::mutex& dispatch_lock, const std::string& url,
                     rpc_outcome& outcome, reports_reply& decoded) {
  if (outcome.kind == rpc_outcome_abandoned) return false;
  if (outcome.kind == rpc_outcome_success && outcome.result == nullptr) {
    if (reports_reply_read(outcome.body, decoded)) {
      const std::lock_guard<std::mutex> hold(dispatch_lock);
      return reports_dispatch(state, decoded);
    }
    outcome = rpc_reply_parse(url, outcome.body);
  }
  const std::lock_guard<std::mutex> hold(dispatch_lock);
  if (outcome.kind == rpc_outcome_fault) {
    print_diagnostic(diag_error, 0, get_reports_fault_error, outcome.fault_text.c_str(),
                     outcome.fault_code);
    return false;
  }
  return reports_reply_dispatch(state, outcome.result.get());
}

}  // namespace

bool stale_reports_discard(controller_state& state) {
  if (stop_requested.load()) return false;
  const std::vector<const daemon_record*> daemons = all_daemons(state);
  std::vector<int32_t> discarded;
  std::vector<bool> timed_out;
  rpc_outcome failure;
  daemons_drop_reports(daemons, start_call_limits(), discarded, timed_out, failure);
  if (failure.kind != rpc_outcome_success) {
    if (start_call_stopped(failure)) return false;
    run_fault_fatal(state, failure.fault_code, failure.fault_text.c_str());
  }
  for (size_t k = 0; k < daemons.size(); ++k) {
    if (discarded[k] > 0) {
      print_diagnostic(diag_warning, 0, stale_reports_warning, discarded[k],
                       daemons[k]->url.c_str());
    }
  }
  return !stop_requested.load();
}

void reports_drop_after_stop(controller_state& state) {
  std::vector<const daemon_record*> daemons;
  for (const auto& daemon : state.daemons.daemons) {
    if (state.unanswered_urls.count(daemon->url) == 0) daemons.push_back(daemon.get());
  }
  std::vector<int32_t> dropped;
  std::vector<bool> timed_out;
  rpc_outcome failure;
  daemons_drop_reports(daemons, stop_call_limits(), dropped, timed_out, failure);
  for (size_t k = 0; k < daemons.size(); ++k) {
    if (timed_out[k]) state.unanswered_urls.insert(daemons[k]->url);
  }
}

int32_t poll_replies_per_daemon(int32_t num_flows) {
  // Both endpoints of every flow may be on one daemon, which holds no more
  // than its largest number at once; their final reports may all be queued.
  const int64_t endpoints = 2 * static_cast<int64_t>(num_flows);
  const int64_t held = std::min<int64_t>(endpoints, max_daemon_endpoints);
  const int64_t most = max_queued_interval_reports_for(held) + endpoints;
  return static_cast<int32_t>(most / max_reports_per_reply + 2);
}

void poll_daemons(controller_state& state, std::mutex& dispatch_lock,
                  const std::vector<const daemon_record*>& daemons, poll_pass pass) {
  if (pass == poll_pass_running && stop_requested.load()) return;
  std::vector<const daemon_record*> asked;
  for (const daemon_record* daemon : daemons) {
    if (pass == poll_pass_last) {
      const std::lock_guard<std::mutex> hold(dispatch_lock);
      if (state.unanswered_urls.count(daemon->url) != 0) continue;
    }
    asked.push_back(daemon);
  }
  // While the flows run a stop request ends the pass; the last collection
  // is not abandoned.
  fetch_lanes lanes =
      fetch_lanes_make(std::move(asked), poll_replies_per_daemon(state.settings.num_flows),
                       pass == poll_pass_running ? poll_call_limits() : stop_call_limits());
  lanes.form = rpc_reply_raw;
  std::vector<reports_reply> decoded(lanes.daemons.size());
  fetch_run(lanes, [&](size_t lane, rpc_outcome& outcome) {
    const bool more =
        poll_reply_take(state, dispatch_lock, lanes.daemons[lane]->url, outcome, decoded[lane]);
    return more && !(pass == poll_pass_running && stop_requested.load());
  });
}

void poll_reports(controller_state& state, poll_pass pass) {
  std::mutex dispatch_lock;
  poll_daemons(state, dispatch_lock, all_daemons(state), pass);
}

}  // namespace tarnstock
