#include "controller/polling.h"

#include <time.h>

#include <cmath>

#include "common/protocol.h"
#include "controller/report_poll.h"
#include "controller/rpc_call.h"
#include "controller/sigint.h"

namespace tarnstock {

namespace {

// The daemons are told to start 2 seconds from now; they take the moment
// the call reaches them all the same.
constexpr int64_t start_timestamp_lead = 2;

// Sleeps for the given seconds, or less when a signal arrives: the SIGINT
// handler does not restart system calls, so a first Ctrl+C ends the sleep
// and the loop sees the stop at once.
void sleep_for(double seconds) {
  if (!(seconds > 0)) return;
  // An interval may be any finite number of seconds; a day at a time is
  // plenty, and keeps the conversion to microseconds in range.
  constexpr double longest_sleep = 86400;
  const auto microseconds = static_cast<int64_t>(std::fmin(seconds, longest_sleep) * 1e6);
  timespec pause{};
  pause.tv_sec = static_cast<time_t>(microseconds / 1000000);
  pause.tv_nsec = static_cast<long>(microseconds % 1000000 * 1000);
  nanosleep(&pause, nullptr);
}

}  // namespace

bool flows_start(controller_state& state, rpc_client& client, poll_clock& clock) {
  timestamp now;
  time_now(now);
  const auto start_timestamp = static_cast<int32_t>(now.seconds + start_timestamp_lead);
  time_now(clock.last_poll);
  clock.poll_done = clock.last_poll;
  for (const std::unique_ptr<daemon_record>& daemon : state.daemons.daemons) {
    if (stop_requested.load()) return false;
    fault_state fault;
    unique_value params(build_start_flows_call(&fault.env, start_timestamp));
    if (fault.env.fault_occurred) run_fault_fatal(state, client, fault.env);
    if (rpc_call_or_fatal(state, client, daemon->url, method_start_flows, params.get()) ==
        nullptr) {
      return false;  // abandoned for the stop
    }
  }
  state.settings.running_flows = state.settings.num_flows;
  return true;
}

void flows_poll(controller_state& state, rpc_client& client, poll_clock& clock) {
  const double interval = state.settings.reporting_interval;
  while (!stop_requested.load()) {
    if (time_elapsed(clock.last_poll) < interval) {
      // The rest of the interval, taking what the last pass needed. Should
      // the real-time clock have been set back, the rest is measured from
      // now and kept within one interval, so the loop neither spins nor
      // stalls.
      double rest = interval - seconds_between(clock.last_poll, clock.poll_done);
      if (!(rest > 0) || rest > interval) rest = interval - time_elapsed(clock.last_poll);
      sleep_for(std::fmin(rest, interval));
      continue;
    }
    time_now(clock.last_poll);
    poll_reports(state, client, poll_pass_running);
    time_now(clock.poll_done);
    if (state.settings.running_flows == 0) return;
  }
}

}  // namespace tarnstock
