#include "daemon/worker.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/diagnostics.h"
#include "daemon/daemon_settings.h"
#include "daemon/flow_setup.h"
#include "daemon/report_queue.h"
#include "daemon/reports.h"
#include "daemon/request_queue.h"
#include "daemon/thread_name.h"
#include "daemon/traffic.h"
#include "daemon/worker_cycle.h"
#include "daemon/worker_pool.h"
#include "daemon/worker_timing.h"

namespace tarnstock {

namespace {

// Accounts for an add in the pool. A flow added while the daemon's flows
// run is started at once: its delays count from its creation, and it gets
// its generator like every other flow. A worker whose last flow ended
// follows the daemon's flag here, so that it starts no flow of a daemon
// whose flows all ended.
void account_for_add(worker& w, rpc_request& request) {
  if (request.error.has_value()) {
    worker_pool_reservation_dropped(*w.pool, w.index);
    return;
  }
  test_flow& added = w.flows.back();
  added.home_worker = static_cast<int32_t>(w.index);
  w.started = worker_pool_endpoint_added(*w.pool, added);
  if (!w.started) return;
  timestamp now;
  time_now(now);
  flow_start(added, now);
}

void start_all_flows(worker& w, const timestamp& start) {
  for (test_flow& flow : w.flows) {
    const std::lock_guard<std::mutex> hold(flow_lock(w, flow));
    flow_start(flow, start);
  }
  w.started = true;
}

// Whether the flow is the one a stop request names: for -1 every flow; for
// an id, the given endpoint of that id, or without one (flow_sequence -1)
// the first.
bool stop_matches(const test_flow& flow, const rpc_request& request) {
  if (request.flow_id == -1) return true;
  return flow.id == request.flow_id &&
         (request.flow_sequence < 0 || flow.sequence == request.flow_sequence);
}

// Stops one flow, or all of them for -1.
void stop_flows(worker& w, rpc_request& request) {
  for (test_flow& flow : w.flows) {
    if (!stop_matches(flow, request)) continue;
    {
      const std::lock_guard<std::mutex> hold(flow_lock(w, flow));
      flow_finish(w, flow, flow_end_planned);
    }
    if (request.flow_id != -1) return;
  }
  if (request.flow_id != -1) set_request_error(request, "Unknown flow id");
}

// The creation number of the worker's oldest flow with the request's id,
// -1 for none. The list is in order of creation.
void find_flow(worker& w, rpc_request& request) {
  request.flow_sequence = -1;
  for (const test_flow& flow : w.flows) {
    if (flow.id != request.flow_id) continue;
    request.flow_sequence = flow.sequence;
    return;
  }
}

void* worker_main(void* argument) {
  worker& w = *static_cast<worker*>(argument);
  worker_timing_apply(daemon_config.realtime);
  for (;;) worker_run_cycle(w);
}

}  // namespace

void worker_init(worker& w, worker_pool& pool, size_t index) {
  w.pool = &pool;
  w.index = index;
  request_queue_open(w.requests);
  worker_open_watch(w);
  w.read_scratch.reset(static_cast<unsigned char*>(std::calloc(read_buffer_floor, 1)));
  if (!w.read_scratch) print_fatal(ENOMEM, "could not allocate a read buffer");
}

void worker_start(worker& w) {
  pthread_t thread;
  if (int error = pthread_create(&thread, nullptr, worker_main, &w); error != 0) {
    print_fatal(error, "could not start thread");
  }
  // Named for ps, top and perf, and for the tests that watch the workers.
  char name[16];
  std::snprintf(name, sizeof name, "worker %zu", w.index);
  thread_name_set(thread, name);
  pthread_detach(thread);  // runs until the process ends
}

std::mutex& flow_lock(worker& w, const test_flow& flow) {
  return w.pool->slots.slots[static_cast<size_t>(flow.slot)].lock;
}

void worker_handle_request(worker& w, rpc_request& request) {
  switch (request.type) {
    case request_add_destination:
      flow_add_destination(request, w.flows);
      account_for_add(w, request);
      break;
    case request_add_source:
      flow_add_source(request, w.flows);
      account_for_add(w, request);
      break;
    case request_start_flows:
      if (request.gate != nullptr) request.start_time = start_gate_wait(*request.gate);
      start_all_flows(w, request.start_time);
      break;
    case request_stop_flow:
      stop_flows(w, request);
      break;
    case request_find_flow:
      find_flow(w, request);
      break;
    case request_get_status:
      request.num_flows = static_cast<int32_t>(w.flows.size());
      break;
    default:
      set_request_error(request, "Unknown request type");
      break;
  }
}

void flow_start(test_flow& flow, const timestamp& start) {
  rng_setup(flow, flow.settings.random_seed);
  flow.write_start = start;
  time_advance(flow.write_start, flow.settings.write_delay);
  if (flow.settings.write_duration >= 0) {
    flow.write_stop = flow.write_start;
    time_advance(flow.write_stop, flow.settings.write_duration);
  }
  flow.read_start = start;
  time_advance(flow.read_start, flow.settings.read_delay);
  if (flow.settings.read_duration >= 0) {
    flow.read_stop = flow.read_start;
    time_advance(flow.read_stop, flow.settings.read_duration);
  }
  flow.next_write_time = flow.write_start;
  // The reports of every flow started together begin at the same moment,
  // whichever worker holds the flow.
  flow.report_begin = start;
  flow.start_time = start;
  flow.report_due = start;
  time_advance(flow.report_due, flow.settings.reporting_interval);
}

void flow_finish(worker& w, test_flow& flow, flow_end end) {
  const bool planned = end == flow_end_planned;
  if (flow.test_socket.valid() || planned) tcp_info_snapshot(flow, flow.total);
  if (planned && flow.settings.reporting_interval != 0) make_report(flow, report_kind_interval);
  // Queued only once the flow is gone: a client that sees the final report
  // (and may add the next flow on another worker) finds the flow's capture
  // released and the daemon's counts without it.
  report_record final_report;
  report_fill(flow, report_kind_final, final_report);
  flow_teardown(flow);
  // A readiness of the flow that another worker took but has not begun
  // with finds the slot empty, or holding a later endpoint.
  const int32_t slot = flow.slot;
  flow_slot& place = w.pool->slots.slots[static_cast<size_t>(slot)];
  place.flow = nullptr;
  ++place.generation;
  w.flows.erase(flow);
  if (w.flows.empty()) w.started = false;
  worker_pool_endpoint_ended(*w.pool, w.index, slot);
  report_queue_push(final_report, report_endpoint_ends);
}

}  // namespace tarnstock
