#include "controller/polling.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/diagnostics.h"
#include "common/protocol.h"
#include "controller/daemon_calls.h"
#include "controller/report_dispatch.h"
#include "controller/report_poll.h"
#include "controller/stop_requested.h"

namespace tarnstock {

namespace {

using poll_time = std::chrono::steady_clock;

// The daemons are told to start 2 seconds from now; they take the moment
// the call reaches them all the same.
constexpr int64_t start_timestamp_lead = 2;

// The most threads that poll at once. Each polls its share of the daemons,
// all of them at once; more threads let more replies be decoded at the same
// time, on more cores.
constexpr size_t max_poll_threads = 8;

// The longest a polling thread sleeps at once: a stop request is seen
// within this time even when its signal lands on another thread.
constexpr auto poll_sleep_slice = std::chrono::milliseconds(50);

// What the polling threads share: the lock under which reports are
// dispatched, and whether polling is over.
struct poll_shared {
  std::mutex dispatch_lock;
  std::condition_variable over_signal;
  bool over = false;  // guarded by dispatch_lock
};

bool polling_over(controller_state& state, poll_shared& shared) {
  if (stop_requested.load()) return true;
  const std::lock_guard<std::mutex> hold(shared.dispatch_lock);
  return shared.over || state.settings.running_flows == 0;
}

// Sleeps until due, or less when polling ends meanwhile.
void sleep_until(controller_state& state, poll_shared& shared, poll_time::time_point due) {
  std::unique_lock<std::mutex> hold(shared.dispatch_lock);
  while (!shared.over && !stop_requested.load() && state.settings.running_flows != 0) {
    const auto now = poll_time::now();
    if (now >= due) return;
    shared.over_signal.wait_for(hold, std::min<poll_time::duration>(due - now, poll_sleep_slice));
  }
}

// One polling thread: a pass over its daemons once per reporting interval,
// the first one interval after the start, the next one interval after the
// last began, or at once when a pass took longer.
void poll_thread(controller_state& state, poll_shared& shared,
                 const std::vector<const daemon_record*>& daemons, poll_time::time_point start) {
  // An interval may be any finite number of seconds; a day at a time is
  // plenty, and keeps the clock's arithmetic in range.
  constexpr double longest_interval = 86400;
  const auto interval =
      std::chrono::duration_cast<poll_time::duration>(std::chrono::duration<double>(
          std::fmin(state.settings.reporting_interval, longest_interval)));
  poll_time::time_point last_pass = start;
  for (;;) {
    sleep_until(state, shared, last_pass + interval);
    if (polling_over(state, shared)) break;
    last_pass = poll_time::now();
    poll_daemons(state, shared.dispatch_lock, daemons, poll_pass_running);
  }
  const std::lock_guard<std::mutex> hold(shared.dispatch_lock);
  shared.over = true;
  shared.over_signal.notify_all();
}

// The daemons of each polling thread: round robin over the daemon list.
std::vector<std::vector<const daemon_record*>> poll_thread_daemons(const daemon_list& list) {
  const size_t threads = std::min(list.daemons.size(), max_poll_threads);
  std::vector<std::vector<const daemon_record*>> shares(threads);
  for (size_t k = 0; k < list.daemons.size(); ++k) {
    shares[k % threads].push_back(list.daemons[k].get());
  }
  return shares;
}

}  // namespace

bool flows_start(controller_state& state) {
  if (stop_requested.load()) return false;
  timestamp now;
  time_now(now);
  const auto start_timestamp = static_cast<int32_t>(now.seconds + start_timestamp_lead);
  report_flow_index_build(state);
  bool stopped = false;
  rpc_outcome failure;
  failure.kind = rpc_outcome_success;
  std::vector<bool> asked(state.daemons.daemons.size(), false);
  lane_work work;
  work.next_call = [&](size_t lane, lane_call& call) {
    if (asked[lane] || stopped || failure.kind != rpc_outcome_success) return false;
    asked[lane] = true;
    fault_state fault;
    call.params.reset(build_start_flows_call(&fault.env, start_timestamp));
    if (fault.env.fault_occurred) {
      failure = rpc_outcome_from_fault(fault.env);
      return false;
    }
    call.url = state.daemons.daemons[lane]->url;
    call.method = method_start_flows;
    call.limits = start_call_limits();
    return true;
  };
  work.call_ended = [&](size_t, rpc_outcome& outcome) {
    if (start_call_stopped(outcome)) {
      stopped = true;
    } else if (outcome.kind == rpc_outcome_fault && failure.kind == rpc_outcome_success) {
      failure = std::move(outcome);
    }
  };
  std::string error;
  if (!lanes_run(state.daemons.daemons.size(), work, error)) {
    run_fault_fatal(state, rpc_fault_network, error.c_str());
  }
  if (stopped || stop_requested.load()) return false;
  if (failure.kind != rpc_outcome_success) {
    run_fault_fatal(state, failure.fault_code, failure.fault_text.c_str());
  }
  state.settings.running_flows = state.settings.num_flows;
  return true;
}

void flows_poll(controller_state& state) {
  auto shares = poll_thread_daemons(state.daemons);
  if (shares.empty()) return;
  poll_shared shared;
  const auto start = poll_time::now();
  // The main thread polls the first share itself; a share whose thread
  // cannot be made is polled by the main thread too.
  std::vector<std::thread> threads;
  for (size_t k = 1; k < shares.size(); ++k) {
    try {
      const auto& share = shares[k];
      threads.emplace_back(
          [&state, &shared, &share, start] { poll_thread(state, shared, share, start); });
    } catch (const std::system_error&) {
      shares[0].insert(shares[0].end(), shares[k].begin(), shares[k].end());
      shares[k].clear();
    }
  }
  poll_thread(state, shared, shares[0], start);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace tarnstock
