// The daemon's set of worker threads and the placement of flow endpoints on
// them. Each new endpoint goes to the worker that holds the fewest (ties: the
// lowest index), so the two endpoints of a flow on one daemon land on two
// workers and use two processors. The pool keeps what belongs to the daemon
// as a whole: the limit of max_daemon_endpoints endpoints over all workers,
// the started flag (set by start_flows, cleared when the daemon's last
// endpoint ends), the creation numbers that order endpoints across workers,
// and the calls that reach every worker: start_flows with one start time for
// all, stop_flow by id on whichever worker holds it or for -1 on all, and
// get_status.
//
// Thread safety: worker_pool_init and worker_pool_start run at start-up, on
// the main thread. The calls for method handlers run on any RPC thread, the
// endpoint accounting on the workers; both take the pool's lock, which is
// never held while waiting for a worker, so a busy worker slows no other
// call than its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "daemon/flow_slots.h"
#include "daemon/request_queue.h"
#include "daemon/run_queue.h"
#include "daemon/worker.h"

namespace tarnstock {

// Default number of workers: the online processors, but at most this many.
// Many flows move fastest when their readers can use every processor (a
// reader costs more than its writer); a bound keeps a daemon on a large
// host to a few dozen threads. More busy workers than processors would move
// more data at hundreds of flows, but each would then wait its turn for a
// processor, its flows standing still meanwhile: for up to a quarter of a
// second at 60 workers on 15 processors, which the flows' gaps and interval
// reports would show.
constexpr int default_worker_limit = 16;

// The most workers -t accepts.
constexpr int max_worker_threads = 64;

// A worker's flows move data only as fast as the processor time the worker
// gets, which differs from worker to worker on a busy host, and more so the
// more flows share each worker. Above this many endpoints per worker the
// flows that simply move blocks are served by whichever worker comes first
// (worker_cycle.h, run_queue.h): each flow then gets its turn in the order
// its socket became ready, and the flows of a worker that gets less time do
// not fall behind the others. Below it, each flow has a worker nearly to
// itself, and the queue would only add its cost.
constexpr int64_t sharing_endpoints_per_worker = 2;

struct worker_pool {
  std::vector<std::unique_ptr<worker>> workers;  // fixed after worker_pool_init
  // The flows found ready that any worker may serve, and the slots through
  // which a worker reaches the flow of an entry it took (fixed after
  // worker_pool_init).
  run_queue ready;
  flow_slots slots;
  // Whether the workers share their flows now: more than one worker, and
  // more than sharing_endpoints_per_worker endpoints per worker. Written
  // under lock, read by the workers as they decide what to watch.
  std::atomic<bool> sharing{false};
  std::mutex lock;            // guards the members below and slots' free list
  std::vector<int64_t> held;  // per worker: its endpoints and the adds on their way to it
  int64_t endpoints = 0;      // endpoints on all workers (the adds on their way not counted)
  bool started = false;       // the daemon's flows run
  int64_t next_sequence = 0;  // creation number of the next endpoint
};

// The pool of this daemon process; lives until the process ends.
worker_pool& daemon_workers();

// The online processors, at least 1 and at most default_worker_limit.
int default_worker_count();

// Makes count (1 to max_worker_threads) workers, without threads, and
// empties the pool's accounting.
void worker_pool_init(worker_pool& pool, size_t count);

// Starts every worker's thread. Failures are fatal.
void worker_pool_start(worker_pool& pool);

// Method handler side. Each returns 0 on success and -1 with the request's
// error set (or none, as hand_off_request) on failure.

// Places an add request (request_add_destination or request_add_source) on
// the worker with the fewest endpoints and hands it over. Refuses it, logged,
// when the daemon holds max_daemon_endpoints endpoints already.
int worker_pool_add_flow(worker_pool& pool, rpc_request& request, request_type type);

// Starts every flow of the daemon from one start time, taken here once;
// flows added later start at once.
int worker_pool_start_flows(worker_pool& pool, rpc_request& request);

// Stops the oldest endpoint with request.flow_id, whichever worker holds it
// ("Unknown flow id" when none does), or with -1 every endpoint on every
// worker.
int worker_pool_stop_flow(worker_pool& pool, rpc_request& request);

// The daemon's started flag (0 or 1) and its endpoints over all workers.
int worker_pool_status(worker_pool& pool, int32_t& started, int32_t& num_flows);

// Placement. The index of the worker with the fewest endpoints (ties: the
// lowest), with one place taken there for an endpoint on its way; -1, with
// the request's error set and logged, when the daemon is full.
int worker_pool_reserve(worker_pool& pool, rpc_request& request);

// Worker side. A reserved place became an endpoint: gives it its creation
// number and its slot, and returns whether the daemon's flows run, so that
// the worker starts it at once.
bool worker_pool_endpoint_added(worker_pool& pool, test_flow& flow);

// The add for which a place was reserved on worker index failed.
void worker_pool_reservation_dropped(worker_pool& pool, size_t index);

// An endpoint of worker index ended and gave its slot back (under the slot's
// lock, which the caller holds); the daemon's last one clears started.
void worker_pool_endpoint_ended(worker_pool& pool, size_t index, int32_t slot);

}  // namespace tarnstock
