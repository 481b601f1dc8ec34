#include "daemon/worker_pool.h"

#include <syslog.h>
#include <unistd.h>

#include <condition_variable>

#include "common/daemon_log.h"
#include "daemon/flow_setup.h"
#include "daemon/report_queue.h"
#include "daemon/start_gate.h"

namespace tarnstock {

namespace {

// One request handed to one worker of a call that reaches every worker.
struct worker_call {
  rpc_request request;
  std::condition_variable wakeup;
  bool posted = false;
};

// Queues a request of the type for every worker at once, without waiting:
// the workers handle their copies side by side. fill sets each copy's
// inputs.
template <typename Fill>
void post_to_every_worker(worker_pool& pool, request_type type, std::vector<worker_call>& calls,
                          Fill fill) {
  for (size_t i = 0; i < calls.size(); ++i) {
    fill(calls[i].request);
    calls[i].posted =
        request_post(pool.workers[i]->requests, calls[i].request, type, calls[i].wakeup);
  }
}

// Waits until every worker has handled its posted copy. 0, or -1 with
// into's error taken from the first worker that failed (none when a
// hand-off failed).
int wait_for_every_worker(worker_pool& pool, std::vector<worker_call>& calls, rpc_request& into) {
  int result = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].posted && request_wait(pool.workers[i]->requests, calls[i].request) == 0) {
      continue;
    }
    if (result == 0 && calls[i].request.error.has_value()) into.error = calls[i].request.error;
    result = -1;
  }
  return result;
}

// Hands a request of the type to every worker and waits for all of them.
template <typename Fill>
int hand_to_every_worker(worker_pool& pool, request_type type, std::vector<worker_call>& calls,
                         rpc_request& into, Fill fill) {
  post_to_every_worker(pool, type, calls, fill);
  return wait_for_every_worker(pool, calls, into);
}

// The oldest endpoint with the id over all workers: its worker's index and
// its creation number, or index -1 when none holds one. -1 when a hand-off
// failed.
int find_oldest(worker_pool& pool, rpc_request& request, long& index, int64_t& sequence) {
  std::vector<worker_call> calls(pool.workers.size());
  const int32_t id = request.flow_id;
  if (hand_to_every_worker(pool, request_find_flow, calls, request,
                           [id](rpc_request& r) { r.flow_id = id; }) != 0) {
    return -1;
  }
  index = -1;
  for (size_t i = 0; i < calls.size(); ++i) {
    const int64_t found = calls[i].request.flow_sequence;
    if (found >= 0 && (index < 0 || found < sequence)) {
      index = static_cast<long>(i);
      sequence = found;
    }
  }
  return 0;
}

// Stops one endpoint by id. A single worker finds the oldest itself; over
// several, the oldest is looked up first and then stopped by its creation
// number. It may end by itself in between: the search then starts again and
// stops the next oldest, as a single worker would have. Each round ends an
// endpoint or finds none, so the rounds are bounded by the endpoints.
int stop_one(worker_pool& pool, rpc_request& request) {
  if (pool.workers.size() == 1) {
    request.flow_sequence = -1;
    return hand_off_request(pool.workers[0]->requests, request, request_stop_flow);
  }
  for (int64_t round = 0; round <= max_daemon_endpoints; ++round) {
    long index = -1;
    int64_t sequence = -1;
    if (find_oldest(pool, request, index, sequence) != 0) return -1;
    if (index < 0) break;
    rpc_request stop;
    stop.flow_id = request.flow_id;
    stop.flow_sequence = sequence;
    if (hand_off_request(pool.workers[static_cast<size_t>(index)]->requests, stop,
                         request_stop_flow) == 0) {
      return 0;
    }
    if (!stop.handled) {
      request.error = stop.error;
      return -1;
    }
  }
  set_request_error(request, "Unknown flow id");
  return -1;
}

// Sets sharing from the endpoints now held, with the pool's lock held.
void note_sharing(worker_pool& pool) {
  const auto workers = static_cast<int64_t>(pool.workers.size());
  pool.sharing.store(workers > 1 && pool.endpoints > sharing_endpoints_per_worker * workers,
                     std::memory_order_relaxed);
}

}  // namespace

worker_pool& daemon_workers() {
  // Never destroyed: the workers run until the process ends.
  static worker_pool* const pool = new worker_pool;
  return *pool;
}

int default_worker_count() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 1) return 1;
  return online < default_worker_limit ? static_cast<int>(online) : default_worker_limit;
}

void worker_pool_init(worker_pool& pool, size_t count) {
  pool.workers.clear();
  pool.held.assign(count, 0);
  pool.endpoints = 0;
  pool.started = false;
  pool.sharing.store(false);
  slots_open(pool.slots, max_daemon_endpoints);
  run_queue_open(pool.ready, count);
  for (size_t i = 0; i < count; ++i) {
    pool.workers.push_back(std::make_unique<worker>());
    worker_init(*pool.workers.back(), pool, i);
  }
}

void worker_pool_start(worker_pool& pool) {
  for (const std::unique_ptr<worker>& w : pool.workers) worker_start(*w);
}

int worker_pool_add_flow(worker_pool& pool, rpc_request& request, request_type type) {
  const int index = worker_pool_reserve(pool, request);
  if (index < 0) return -1;
  const size_t at = static_cast<size_t>(index);
  const int result = hand_off_request(pool.workers[at]->requests, request, type);
  // A worker that handled the add accounted for the place itself.
  if (result != 0 && !request.handled) worker_pool_reservation_dropped(pool, at);
  return result;
}

int worker_pool_start_flows(worker_pool& pool, rpc_request& request) {
  {
    // Before the workers hear of it: a flow added meanwhile then starts at
    // once on its worker, and none is left unstarted.
    const std::lock_guard<std::mutex> hold(pool.lock);
    pool.started = true;
  }
  // The gate lives until every worker has handled its request, and so has
  // left the gate.
  start_gate gate;
  std::vector<worker_call> calls(pool.workers.size());
  post_to_every_worker(pool, request_start_flows, calls,
                       [&gate](rpc_request& r) { r.gate = &gate; });
  start_gate_open(gate);
  return wait_for_every_worker(pool, calls, request);
}

int worker_pool_stop_flow(worker_pool& pool, rpc_request& request) {
  if (request.flow_id != -1) return stop_one(pool, request);
  std::vector<worker_call> calls(pool.workers.size());
  return hand_to_every_worker(pool, request_stop_flow, calls, request,
                              [](rpc_request& r) { r.flow_id = -1; });
}

int worker_pool_status(worker_pool& pool, int32_t& started, int32_t& num_flows) {
  // Through every worker, so that the status follows each worker's last
  // step as a call to the one worker of old did.
  std::vector<worker_call> calls(pool.workers.size());
  rpc_request unused;
  if (hand_to_every_worker(pool, request_get_status, calls, unused, [](rpc_request&) {}) != 0) {
    return -1;
  }
  num_flows = 0;
  for (const worker_call& call : calls) num_flows += call.request.num_flows;
  const std::lock_guard<std::mutex> hold(pool.lock);
  started = pool.started ? 1 : 0;
  return 0;
}

int worker_pool_reserve(worker_pool& pool, rpc_request& request) {
  const std::lock_guard<std::mutex> hold(pool.lock);
  size_t fewest = 0;
  int64_t total = 0;
  for (size_t i = 0; i < pool.held.size(); ++i) {
    total += pool.held[i];
    if (pool.held[i] < pool.held[fewest]) fewest = i;
  }
  if (total >= max_daemon_endpoints) {
    const auto count = static_cast<size_t>(total);
    log_write(LOG_WARNING, "can not accept another flow, already handling %zu flows", count);
    set_request_error(request, "Can not accept another flow, already handling %zu flows.", count);
    return -1;
  }
  ++pool.held[fewest];
  return static_cast<int>(fewest);
}

bool worker_pool_endpoint_added(worker_pool& pool, test_flow& flow) {
  bool started = false;
  int32_t slot = -1;
  {
    const std::lock_guard<std::mutex> hold(pool.lock);
    flow.sequence = pool.next_sequence++;
    ++pool.endpoints;
    note_sharing(pool);
    report_queue_hold_endpoints(1);
    started = pool.started;
    // The reservation kept the endpoints within the slots.
    slot = slot_take(pool.slots);
  }
  // Not under the pool's lock: a slot's lock is taken before the pool's
  // where an endpoint ends.
  flow_slot& place = pool.slots.slots[static_cast<size_t>(slot)];
  const std::lock_guard<std::mutex> hold(place.lock);
  place.flow = &flow;
  flow.slot = slot;
  flow.slot_generation = place.generation;
  return started;
}

void worker_pool_reservation_dropped(worker_pool& pool, size_t index) {
  const std::lock_guard<std::mutex> hold(pool.lock);
  --pool.held[index];
}

void worker_pool_endpoint_ended(worker_pool& pool, size_t index, int32_t slot) {
  const std::lock_guard<std::mutex> hold(pool.lock);
  --pool.held[index];
  --pool.endpoints;
  note_sharing(pool);
  slot_give_back(pool.slots, slot);
  if (pool.endpoints == 0) pool.started = false;
}

}  // namespace tarnstock
