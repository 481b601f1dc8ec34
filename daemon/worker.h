// One worker thread and the flow endpoints it owns. A daemon runs several
// (worker_pool.h); each has its own flow list, started flag, watch list and
// request queue, and no flow moves between workers. With many flows, the
// data of those that simply move blocks is moved by whichever worker takes
// them from the pool's run queue (worker_cycle.h); the owner still adds,
// starts, times, reports and ends them. A worker loops forever
// through its cycle (worker_cycle.h): it ends the flows whose time is over
// (and those whose peer stopped reading), decides per flow what to watch,
// waits (watch_set.h) until the earliest moment one of its flows is due (its
// next request block, the start or end of a direction, an interval report;
// at most 10 ms while it holds flows), handles its queued requests, makes
// due interval reports and moves data on every ready test connection.
// Pushy loops return within their share of a cycle, and no write waits:
// what a socket does not take stays in the flow.
//
// Thread safety: worker_start runs once per worker at start-up; the worker
// record's flows, started, busy_flows, wait_set (but for arm_once, which
// any worker may call), requests_ready, found_to_queue and taken belong to
// its thread, its requests queue is shared as request_queue.h says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/timestamp.h"
#include "daemon/flow_list.h"
#include "daemon/request_queue.h"
#include "daemon/run_queue.h"
#include "daemon/test_flow.h"
#include "daemon/watch_set.h"

namespace tarnstock {

struct worker_pool;

// Flows a worker takes from the pool's run queue at most at a time, before
// it looks at its own flows and requests again: few enough that the flows
// it took wait little behind each other and that its own flows found ready
// are queued soon, many enough that its own passes cost little beside them.
// On loopback at 512 flows over 15 workers, 8 moved about a fifth more than
// 16 and kept the flows closer together (0.97 to 0.98 of each other against
// 0.95 to 0.96); 4 moved a little less than 8.
constexpr int shared_batch = 8;

struct worker {
  worker_pool* pool = nullptr;  // the daemon's workers, which account for this one's endpoints
  size_t index = 0;             // place in the pool
  request_queue requests;       // the hand-off from the RPC threads
  flow_list flows;              // its endpoints in order of creation, owning their records
  bool started = false;         // its flows run (start_flows, or added to a started daemon)
  // The flows whose test socket is watched in this cycle; a pushy loop gets
  // its share of one cycle.
  int64_t busy_flows = 0;
  // The descriptors the worker waits on: the queue's wake-up descriptor
  // (with no flow) and each flow's watched socket (with the flow). A flow
  // watches at most one socket at a time (its listening socket until
  // accept, then its test socket) and changes the set only when what it
  // watches changes; a socket that closes leaves the set by itself. Room
  // for what one wait finds is made once, for the most endpoints a daemon
  // holds and the wake-up descriptor: a cycle allocates nothing.
  watch_set wait_set;
  bool requests_ready = false;  // the last wait found requests queued
  // The flows of the worker that its last wait found ready to be served by
  // any worker, queued together once the wait's findings are noted (room for
  // every endpoint made once); and what the worker took from the pool's run
  // queue in one go.
  std::vector<run_entry> found_to_queue;
  run_entry taken[shared_batch];
  // The buffer that its flows of small blocks read into (flow_read_blocks),
  // read_buffer_floor bytes: one buffer for all of them stays in the
  // processor's cache.
  block_buffer read_scratch;
};

// Opens the worker's request queue and watch set, reserves room for what a
// wait finds and makes its read scratch. Failures are fatal.
void worker_init(worker& w, worker_pool& pool, size_t index);

// Creates the worker's thread, which applies the timer slack and (with -r)
// the real-time priority to itself. Failures are fatal.
void worker_start(worker& w);

// Gives the flow its schedule from start and seeds its random generator.
// Its reports begin at start.
void flow_start(test_flow& flow, const timestamp& start);

// Why a flow ends, which decides what its last reports hold.
enum flow_end {
  // Its time is over, or stop_flow ended it: the closing interval report
  // (when the flow reports at intervals), and the kernel snapshot even
  // without a test socket, whose warning then shows that the flow never got
  // a connection.
  flow_end_planned,
  // Its time was not over: its connection ended or broke, its accept or
  // connect failed, or its peer stopped reading. No closing interval report,
  // and the kernel snapshot only from an open test socket.
  flow_end_early,
};

// Ends a flow of the worker: kernel snapshot and closing interval report as
// end says, the final report, tear-down, removal from the worker's flows,
// release of the record, of its slot and of its place in the pool. The
// caller holds the flow's lock.
void flow_finish(worker& w, test_flow& flow, flow_end end);

// The lock of the flow's slot, which the worker holds while it works on one
// of its flows that it has added to the pool (flow_slots.h): another worker
// may be moving the flow's data.
std::mutex& flow_lock(worker& w, const test_flow& flow);

// The worker's side of one request, as its thread handles it (exposed for
// tests that drive a worker without its thread).
void worker_handle_request(worker& w, rpc_request& request);

}  // namespace tarnstock
