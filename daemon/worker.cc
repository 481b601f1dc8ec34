#include "daemon/worker.h"

#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "common/diagnostics.h"
#include "daemon/block_engine.h"
#include "daemon/flow_setup.h"
#include "daemon/reports.h"
#include "daemon/request_queue.h"
#include "daemon/traffic.h"

namespace tarnstock {

namespace {

// Worker-thread state besides the flow list.
bool started = false;
char server_uuid[uuid_text_length + 1] = {};

constexpr long cycle_timeout_nanoseconds = 10000000;  // 10 ms while flows exist

struct descriptor_sets {
  fd_set read;
  fd_set write;
  fd_set exception;
  int highest = -1;
};

void watch(descriptor_sets& sets, fd_set& set, int descriptor) {
  FD_SET(descriptor, &set);
  if (descriptor > sets.highest) sets.highest = descriptor;
}

test_flow& flow_at(list_node* node) { return *static_cast<test_flow*>(node->data); }

// Ends the write direction of a flow whose write time is over, half-closing
// the connection when the flow asks for it.
void finish_writing(test_flow& flow) {
  flow.write_finished = true;
  if (flow.settings.shutdown && ::shutdown(flow.test_socket.get(), SHUT_WR) != 0) {
    print_diagnostic(diag_warning, errno, "shutdown() SHUT_WR failed");
  }
}

// Ends the read direction of a flow whose read time is over although the
// peer has not half-closed first.
void finish_reading(test_flow& flow) {
  print_diagnostic(diag_warning, 0, "server flow %u missed to shutdown",
                   static_cast<unsigned>(flow.id));
  if (::shutdown(flow.test_socket.get(), SHUT_RD) != 0) {
    print_diagnostic(diag_warning, errno, "shutdown SHUT_RD failed");
  }
  flow.read_finished = true;
}

// Decides what to watch of one flow in this cycle, or ends (and releases)
// the flow when both its directions are done.
void prepare_flow(test_flow& flow, const timestamp& cycle_time, descriptor_sets& sets) {
  flow.watched_test_socket = -1;
  flow.watched_listen_socket = -1;
  timestamp now;
  time_now(now);
  if (started && flow_write_done(flow, now) && flow_read_done(flow, now)) {
    flow_finish(&flow, true, true);
    return;
  }
  if (flow.state == state_listening && flow.listen_socket.valid()) {
    watch(sets, sets.read, flow.listen_socket.get());
    flow.watched_listen_socket = flow.listen_socket.get();
  }
  if (!started || !flow.test_socket.valid()) return;

  const int socket = flow.test_socket.get();
  watch(sets, sets.exception, socket);
  flow.watched_test_socket = socket;

  const direction_state writing = flow_write_state(flow, now);
  // An unconnected socket would look writable and fail; it waits for its
  // (late) connect instead.
  if (writing == direction_active && flow.connected &&
      time_later(cycle_time, flow.next_write_time)) {
    watch(sets, sets.write, socket);
  }
  if (writing == direction_over && !flow.write_finished) finish_writing(flow);

  if (flow_read_state(flow, now) == direction_over && !flow.read_finished &&
      flow.settings.shutdown) {
    finish_reading(flow);
  }

  if (flow.target.late_connect && !flow.connected && flow_connect(flow) != 0) return;
  if (flow.connected && !flow.read_finished) watch(sets, sets.read, socket);
}

void prepare_cycle(const timestamp& cycle_time, descriptor_sets& sets) {
  FD_ZERO(&sets.read);
  FD_ZERO(&sets.write);
  FD_ZERO(&sets.exception);
  sets.highest = -1;
  watch(sets, sets.read, request_queue_wakeup_descriptor());
  for (list_node *node = list_front(&flows), *next = nullptr; node != nullptr; node = next) {
    next = node->next;  // the flow may be removed
    prepare_flow(flow_at(node), cycle_time, sets);
  }
}

// Waits at most 10 ms while flows exist, without limit otherwise. false
// when a signal interrupted the wait.
bool wait_for_descriptors(descriptor_sets& sets) {
  const struct timespec timeout = {0, cycle_timeout_nanoseconds};
  const struct timespec* limit = list_size(&flows) > 0 ? &timeout : nullptr;
  if (pselect(sets.highest + 1, &sets.read, &sets.write, &sets.exception, limit, nullptr) >= 0) {
    return true;
  }
  if (errno == EINTR) return false;
  print_fatal(errno, "pselect() failed");
}

test_flow* newest_flow() {
  return flows.tail != nullptr ? static_cast<test_flow*>(flows.tail->data) : nullptr;
}

// A flow added while the flows are running is started at once: its delays
// count from its creation, and it gets its generator like every other flow.
void start_if_running(int64_t flows_before) {
  if (!started || list_size(&flows) == flows_before) return;
  timestamp now;
  time_now(now);
  flow_start(*newest_flow(), now);
}

void start_all_flows() {
  timestamp start;
  time_now(start);
  for (list_node* node = list_front(&flows); node != nullptr; node = node->next) {
    flow_start(flow_at(node), start);
  }
  started = true;
}

// Stops one flow by id, or all of them for -1. Runs without request_lock:
// stopping makes reports, and queuing a report takes the lock.
void stop_flows(rpc_request& request) {
  for (list_node *node = list_front(&flows), *next = nullptr; node != nullptr; node = next) {
    next = node->next;
    test_flow& flow = flow_at(node);
    if (request.flow_id == -1 || flow.id == request.flow_id) {
      flow_finish(&flow, true, true);
      if (request.flow_id != -1) return;
    }
  }
  if (request.flow_id != -1) set_request_error(request, "Unknown flow id");
}

void copy_server_uuid(rpc_request& request) {
  if (server_uuid[0] == '\0') {
    uuid_t uuid;
    uuid_generate_time(uuid);
    uuid_unparse(uuid, server_uuid);
  }
  std::memcpy(request.server_uuid, server_uuid, sizeof server_uuid);
}

void handle_request(rpc_request& request, std::unique_lock<std::mutex>& lock) {
  const int64_t flows_before = list_size(&flows);
  switch (request.type) {
    case request_add_destination:
      flow_add_destination(request);
      start_if_running(flows_before);
      break;
    case request_add_source:
      flow_add_source(request);
      start_if_running(flows_before);
      break;
    case request_start_flows:
      start_all_flows();
      break;
    case request_stop_flow:
      lock.unlock();
      stop_flows(request);
      lock.lock();
      break;
    case request_get_status:
      request.started = started ? 1 : 0;
      request.num_flows = static_cast<int32_t>(list_size(&flows));
      break;
    case request_get_uuid:
      copy_server_uuid(request);
      break;
    default:
      set_request_error(request, "Unknown request type");
      break;
  }
}

void handle_requests() {
  std::unique_lock<std::mutex> lock(request_lock);
  request_queue_drain_wakeups();
  while (rpc_request* request = request_queue_pop()) {
    handle_request(*request, lock);
    request_finish(*request);
  }
}

// Moves report_due past now in one step: a worker that fell behind makes one
// report for the missed time, and a tiny interval cannot make this loop.
void advance_report_due(test_flow& flow, const timestamp& now) {
  const double interval = flow.settings.reporting_interval;
  const double behind = seconds_between(flow.report_due, now);
  time_advance(flow.report_due, (std::floor(behind / interval) + 1) * interval);
  if (time_later(now, flow.report_due)) flow.report_due = now;
}

void make_due_interval_reports() {
  if (!started) return;
  timestamp now;
  time_now(now);
  for (list_node* node = list_front(&flows); node != nullptr; node = node->next) {
    test_flow& flow = flow_at(node);
    if (flow.settings.reporting_interval == 0 || !time_later(now, flow.report_due)) continue;
    if (flow.test_socket.valid()) tcp_info_snapshot(flow, flow.interval);
    make_report(flow, report_kind_interval);
    advance_report_due(flow, now);
  }
}

bool is_ready(const fd_set& set, int descriptor, int watched) {
  return descriptor >= 0 && descriptor == watched && FD_ISSET(descriptor, &set);
}

// Reads the pending error of a test socket that pselect flagged. false when
// the flow is to end.
bool check_pending_error(test_flow& flow) {
  int pending = 0;
  socklen_t length = sizeof pending;
  if (getsockopt(flow.test_socket.get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
    print_diagnostic(diag_warning, errno, "failed to get errno fornon-blocking connect");
    return false;
  }
  if (pending != 0) {
    print_diagnostic(diag_warning, pending, "connect");
    return false;
  }
  return true;
}

void move_data(test_flow& flow, const descriptor_sets& sets) {
  if (is_ready(sets.read, flow.listen_socket.get(), flow.watched_listen_socket) &&
      flow.state == state_listening) {
    if (flow_accept(flow) != 0) flow_finish(&flow, false, false);
    return;  // a just accepted socket was not watched in this cycle
  }
  const int socket = flow.test_socket.get();
  if (socket < 0 || socket != flow.watched_test_socket) return;
  if (FD_ISSET(socket, &sets.exception) && !check_pending_error(flow)) {
    flow_finish(&flow, false, false);
    return;
  }
  if (FD_ISSET(socket, &sets.write) && flow_write_blocks(flow) == block_flow_ends) {
    flow_finish(&flow, false, false);
    return;
  }
  if (FD_ISSET(socket, &sets.read) && flow_read_blocks(flow) == block_flow_ends) {
    flow_finish(&flow, false, false);
  }
}

void move_all_data(const descriptor_sets& sets) {
  for (list_node *node = list_front(&flows), *next = nullptr; node != nullptr; node = next) {
    next = node->next;
    move_data(flow_at(node), sets);
  }
}

void* worker_main(void*) {
  descriptor_sets sets;
  for (;;) {
    timestamp cycle_time;
    time_now(cycle_time);
    prepare_cycle(cycle_time, sets);
    if (!wait_for_descriptors(sets)) continue;
    if (FD_ISSET(request_queue_wakeup_descriptor(), &sets.read)) handle_requests();
    make_due_interval_reports();
    move_all_data(sets);
  }
}

}  // namespace

void start_worker() {
  request_queue_open();
  pthread_t thread;
  if (int error = pthread_create(&thread, nullptr, worker_main, nullptr); error != 0) {
    print_fatal(error, "could not start thread");
  }
  pthread_detach(thread);  // runs until the process ends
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
  timestamp now;
  time_now(now);
  flow.report_begin = now;
  flow.start_time = now;
  flow.report_due = now;
  time_advance(flow.report_due, flow.settings.reporting_interval);
}

void flow_finish(test_flow* flow, bool with_interval_report, bool snapshot_without_socket) {
  if (flow->test_socket.valid() || snapshot_without_socket) tcp_info_snapshot(*flow, flow->total);
  if (with_interval_report && flow->settings.reporting_interval != 0) {
    make_report(*flow, report_kind_interval);
  }
  make_report(*flow, report_kind_final);
  flow_teardown(*flow);
  list_remove(&flows, flow);
  delete flow;
  if (list_size(&flows) == 0) started = false;
}

}  // namespace tarnstock
