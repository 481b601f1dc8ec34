// The cycle of one worker, pass by pass. The worker's thread runs
// worker_run_cycle for ever; each pass is declared here too, so that a test
// can drive a worker without its thread and look at the flows between the
// passes. A cycle:
//
//   1. worker_end_what_is_over: the flows whose time is over end, with their
//      closing interval report, and so do those whose peer stopped reading;
//   2. worker_decide_what_to_watch: each flow says which of its sockets it
//      watches for what, and the earliest moment one is due becomes the
//      wake-up time;
//   3. worker_wait: the wait (watch_set.h) until a watched socket is ready,
//      a request is queued or the wake-up time has come;
//   4. worker_handle_requests, when the wait found requests queued;
//   5. worker_make_due_reports: the interval reports that are due;
//   6. worker_move_data: every flow moves data on what the wait found ready
//      (a flow whose time ran out meanwhile ends first, and a request block
//      that fell due meanwhile is written at once);
//   7. worker_serve_shared: the worker takes its share of the pool's run
//      queue, flows of any worker, and moves their data, each in its turn.
//
// While the pool shares (worker_pool.h), a flow that simply moves blocks
// has its socket watched once-only: pass 3 of its owner queues it in the
// pool's run queue (run_queue.h) when it is found ready, and the worker
// that takes it in pass 7 moves up to 512 KiB and queues it again at the
// end (or arms its socket again when it found nothing to move). Every flow
// then gets its turn in the order it became ready, whichever worker is
// free. Its owner still does everything timed: starts and ends, request
// blocks that fall due, reports. Each pass holds a flow's slot lock while
// it works on the flow.
//
// Thread safety: the worker's own thread, or a test that stands in for it.
#pragma once

#include "common/timestamp.h"
#include "daemon/worker.h"

namespace tarnstock {

// Opens the worker's watch set with the request queue's wake-up descriptor
// in it, and makes room for what one wait can find. Failures are fatal.
void worker_open_watch(worker& w);

// One cycle, as the worker's thread runs it.
void worker_run_cycle(worker& w);

// Pass 1 at the moment now: ends (and releases) the flows that are over.
void worker_end_what_is_over(worker& w, const timestamp& now);

// Pass 2 at the moment now: what every flow watches in this cycle, brought
// into the watch set. Returns the earliest moment a flow is due, at most one
// cycle (10 ms) after now.
timestamp worker_decide_what_to_watch(worker& w, const timestamp& now);

// Pass 3: waits until wake (at most one cycle) while the worker holds flows,
// without limit otherwise, and notes in the flows (and in requests_ready)
// what the wait found. false when a signal interrupted the wait. Failures
// are fatal.
bool worker_wait(worker& w, const timestamp& wake);

// Pass 4: hands every queued request to worker_handle_request.
void worker_handle_requests(worker& w);

// Pass 5: makes the interval reports that are due by now.
void worker_make_due_reports(worker& w);

// Pass 6: moves data on every flow, wake being the moment pass 2 returned.
void worker_move_data(worker& w, const timestamp& wake);

// Pass 7: takes its share of the pool's run queue (up to shared_batch flows)
// and moves their data.
void worker_serve_shared(worker& w);

}  // namespace tarnstock
