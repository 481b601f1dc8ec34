// Fetching reports from the daemons while a test runs: one pass asks its
// daemons for their queued reports, all at once (each daemon again at once
// while it says it holds more, without waiting for the others), decodes
// each reply, prints interval reports as rows of the interval table and
// stores final reports in the flow table, counting down running_flows when
// both endpoints of a flow have ended. Before the flows start, what the
// daemons still hold from an earlier run is fetched and dropped.
//
// Thread safety: passes over different daemons may run on different
// threads; each dispatches its reports, prints its diagnostics and reads
// unanswered_urls only while it holds the dispatch lock it is given. The
// other functions run on the main thread while no pass runs.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "common/rpc_client.h"
#include "controller/controller_state.h"

namespace tarnstock {

enum poll_pass {
  // While the flows run: polling limits (daemon_calls.h); a stop request ends
  // the pass, abandoning a call in progress after its grace time.
  poll_pass_running,
  // The last collection, after the stop phase: stop-phase limits, every
  // daemon but those that let a stop-phase call run out of time.
  poll_pass_last,
};

// The get_reports replies one pass takes from one daemon at most: enough
// for all that a daemon can hold (the interval reports it keeps for the
// endpoints of the test it can hold, max_queued_interval_reports_for, and a
// final report for each endpoint of the test), so that a daemon which
// always says it holds more cannot keep the pass for ever.
int32_t poll_replies_per_daemon(int32_t num_flows);

// The warning printed once for each daemon that still held reports before
// the flows were started, with their number and the daemon's URL.
constexpr const char* stale_reports_warning =
    "discarded %d reports left on daemon %s by an earlier run";

// Before the flows start: fetches and drops whatever each daemon of
// state.daemons still holds queued. No report of this run exists yet, so
// anything queued was left by an earlier run whose controller ended before
// it had fetched it (killed, or ended by a second SIGINT or a closed
// output), and would otherwise be matched by flow id to this run's flows.
// Each daemon is asked again while it says it holds more, at most as often
// as a pass may for the largest test. Faults and broken replies are fatal
// like every start-up call. Returns false when a stop is requested.
bool stale_reports_discard(controller_state& state);

// After the stop of a run that ends on a fatal fault: fetches and drops,
// without a word, the final reports the stop made, so that the daemons hold
// nothing of this run afterwards. Stop-phase limits; a daemon in
// unanswered_urls is skipped, and one that lets the call run out of time is
// added to them. Failures are ignored: the run is ending on its fault.
void reports_drop_after_stop(controller_state& state);

// One pass over daemons, all at once. Faults are printed as errors and never
// end the pass; a call abandoned for a stop ends it quietly.
void poll_daemons(controller_state& state, std::mutex& dispatch_lock,
                  const std::vector<const daemon_record*>& daemons, poll_pass pass);

// One pass over all daemons of state.daemons, on the calling thread.
void poll_reports(controller_state& state, poll_pass pass);

}  // namespace tarnstock
