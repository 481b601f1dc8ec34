#include "daemon/worker.h"

#include <pthread.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/daemon_log.h"
#include "common/diagnostics.h"
#include "daemon/block_engine.h"
#include "daemon/daemon_settings.h"
#include "daemon/flow_setup.h"
#include "daemon/reports.h"
#include "daemon/request_queue.h"
#include "daemon/traffic.h"
#include "daemon/worker_timing.h"

namespace tarnstock {

namespace {

// Worker-thread state besides the flow list.
bool started = false;
// The flows whose test socket is watched in this cycle; a pushy loop gets
// its share of one cycle.
int64_t busy_flows = 0;
char server_uuid[uuid_text_length + 1] = {};

constexpr double cycle_timeout_seconds = 0.01;  // the longest wait while flows exist

// The descriptors watched in one cycle, rebuilt by every cycle. Each flow
// watches at most one socket at a time (its listening socket until accept,
// then its test socket), so the room reserved once for every endpoint and
// the wake-up descriptor is never outgrown: a cycle allocates nothing, and
// no descriptor number is too high to be watched.
struct watch_list {
  std::vector<pollfd> entries;
};

constexpr size_t watch_capacity = static_cast<size_t>(max_flows) + 1;

// Adds events for the descriptor to the flow's entry, making the entry on
// the flow's first call in the cycle.
void watch(watch_list& watched, test_flow& flow, int descriptor, short events) {
  if (flow.poll_index < 0) {
    flow.poll_index = static_cast<int32_t>(watched.entries.size());
    watched.entries.push_back(pollfd{descriptor, 0, 0});
  }
  watched.entries[static_cast<size_t>(flow.poll_index)].events |= events;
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

// Whether a request block is to be written at the moment now. An
// unconnected socket would look writable and fail; it waits for its (late)
// connect instead. A block is due once next_write_time has come; a pending
// response goes first. A flow with as many requests outstanding as its
// peer can owe waits for a response to be read.
bool requests_due(const test_flow& flow, const timestamp& now) {
  return flow_write_state(flow, now) == direction_active && flow.connected &&
         flow.response_size == 0 && (flow_requests_allowed(flow) || flow.write_done > 0) &&
         !time_later(flow.next_write_time, now);
}

// Moves wake back to t when t is earlier.
void wake_by(timestamp& wake, const timestamp& t) {
  if (time_later(wake, t)) wake = t;
}

// The moments at which a started flow needs the worker although none of
// its sockets becomes ready: its next request block when not yet due (not
// while the socket is watched for writing or the flow waits for a response
// to its outstanding requests), the start and end of its directions, its
// next interval report and the time-out of a stalled response. A read
// direction that is over but not finished (it ends with the flow, not by a
// shutdown) has nothing left to wake for: its past stop time would make
// every wait return at once.
void wake_for_flow(const test_flow& flow, direction_state writing, bool write_waits,
                   const timestamp& now, timestamp& wake) {
  if (writing == direction_delayed) wake_by(wake, flow.write_start);
  if (writing == direction_active) {
    if (!write_waits) wake_by(wake, flow.next_write_time);
    if (flow.settings.write_duration >= 0) wake_by(wake, flow.write_stop);
  }
  if (!flow.read_finished && flow.settings.read_duration >= 0 && time_later(flow.read_stop, now)) {
    wake_by(wake, flow.read_stop);
  }
  if (flow.settings.reporting_interval != 0) wake_by(wake, flow.report_due);
  if (flow.response_size > 0) {
    timestamp give_up = flow.response_progress;
    time_advance(give_up, stalled_response_timeout);
    wake_by(wake, give_up);
  }
}

// Ends a flow whose pending response has not moved on for too long: its
// peer stopped reading. Only this flow ends; the log says why.
bool end_if_stalled(test_flow& flow, const timestamp& now) {
  if (!flow_response_stalled(flow, now)) return false;
  log_write(LOG_WARNING, "flow %d: peer read nothing of a pending response for %.0f s, abort flow",
            flow.id, stalled_response_timeout);
  set_flow_error(flow, "premature end of test: peer stopped reading for %.0f s",
                 stalled_response_timeout);
  flow_finish(&flow, false, false);
  return true;
}

// Decides what to watch of one flow in this cycle, or ends (and releases)
// the flow when both its directions are done. Moves wake back to the
// flow's earliest due moment.
void prepare_flow(test_flow& flow, const timestamp& now, watch_list& watched, timestamp& wake) {
  flow.poll_index = -1;
  flow.watched_for_requests = false;
  if (started && flow_write_done(flow, now) && flow_read_done(flow, now)) {
    flow_finish(&flow, true, true);
    return;
  }
  if (flow.state == state_listening && flow.listen_socket.valid()) {
    watch(watched, flow, flow.listen_socket.get(), POLLIN);
  }
  if (!started || !flow.test_socket.valid()) return;
  if (end_if_stalled(flow, now)) return;

  const int socket = flow.test_socket.get();

  const direction_state writing = flow_write_state(flow, now);
  const bool requests_allowed = flow_requests_allowed(flow) || flow.write_done > 0;
  flow.watched_for_requests = requests_due(flow, now);
  if (flow.response_size > 0 || flow.watched_for_requests) {
    watch(watched, flow, socket, POLLOUT);
    busy_flows += 1;
  }
  if (writing == direction_over && !flow.write_finished) finish_writing(flow);

  if (flow_read_state(flow, now) == direction_over && !flow.read_finished &&
      flow.settings.shutdown) {
    finish_reading(flow);
  }
  wake_for_flow(flow, writing,
                flow.response_size > 0 || flow.watched_for_requests || !requests_allowed, now,
                wake);

  if (flow.target.late_connect && !flow.connected && flow_connect(flow) != 0) return;
  // Exceptions mean errors only: urgent data (POLLPRI) is read off in
  // move_data, and a socket is watched for it only while it is read.
  if (flow.connected && !flow.read_finished && !flow.request_held) {
    watch(watched, flow, socket, POLLIN | POLLPRI);
    busy_flows += 1;
  }
}

// Fills the watch list in the one pass over the flows and returns in wake
// the earliest moment a flow is due, at most one cycle from now. Entry 0 is
// the request queue's wake-up descriptor.
void prepare_cycle(watch_list& watched, timestamp& wake) {
  watched.entries.clear();  // keeps the capacity
  watched.entries.push_back(pollfd{request_queue_wakeup_descriptor(), POLLIN, 0});
  timestamp now;
  time_now(now);
  wake = now;
  time_advance(wake, cycle_timeout_seconds);
  busy_flows = 0;
  for (list_node *node = list_front(&flows), *next = nullptr; node != nullptr; node = next) {
    next = node->next;  // the flow may be removed
    prepare_flow(flow_at(node), now, watched, wake);
  }
}

// Waits until wake (never less than zero, at most one cycle) while flows
// exist, without limit otherwise. false when a signal interrupted the wait.
bool wait_for_descriptors(watch_list& watched, const timestamp& wake) {
  struct timespec timeout = {0, 0};
  timestamp now;
  time_now(now);
  if (time_later(wake, now)) {
    const double left = seconds_between(now, wake);
    const double bounded = left < cycle_timeout_seconds ? left : cycle_timeout_seconds;
    timeout.tv_nsec = static_cast<long>(bounded * 1e9);
  }
  const struct timespec* limit = list_size(&flows) > 0 ? &timeout : nullptr;
  if (ppoll(watched.entries.data(), watched.entries.size(), limit, nullptr) >= 0) return true;
  if (errno == EINTR) return false;
  print_fatal(errno, "ppoll() failed");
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

// What the wait found on the socket a flow watched in this cycle, in the
// sense of the three sets of select: a hang-up or an error counts as
// readable and writable for the directions watched, so that the next read
// or write meets the end of the connection, and the exception is urgent
// data (or an error that comes with it).
struct readiness {
  int descriptor = -1;  // the socket watched; -1 when the flow watched none
  bool read = false;
  bool write = false;
  bool exception = false;
};

readiness readiness_of(const watch_list& watched, const test_flow& flow) {
  readiness ready;
  if (flow.poll_index < 0 || static_cast<size_t>(flow.poll_index) >= watched.entries.size()) {
    return ready;
  }
  const pollfd& entry = watched.entries[static_cast<size_t>(flow.poll_index)];
  ready.descriptor = entry.fd;
  const short ended = entry.revents & (POLLERR | POLLHUP);
  ready.read = (entry.events & POLLIN) != 0 && ((entry.revents & POLLIN) != 0 || ended != 0);
  ready.write = (entry.events & POLLOUT) != 0 && ((entry.revents & POLLOUT) != 0 || ended != 0);
  ready.exception = (entry.events & POLLPRI) != 0 && (entry.revents & POLLPRI) != 0;
  return ready;
}

// Handles the exception that the wait flagged on a test socket: a pending
// error ends the flow; urgent data is read off (and dropped), or the socket
// would stay in the exception set and make every wait return at once.
// false when the flow is to end.
bool check_exception(test_flow& flow) {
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
  unsigned char urgent = 0;
  while (::recv(flow.test_socket.get(), &urgent, 1, MSG_OOB) < 0 && errno == EINTR) {
  }
  return true;
}

// A pushy loop returns to the cycle by the earliest due moment of the
// flows, or once it had its share of one cycle among the busy directions,
// so that the flows after it in the list are not left one block each.
timestamp loop_deadline(const timestamp& wake) {
  timestamp deadline;
  time_now(deadline);
  time_advance(deadline, cycle_timeout_seconds / static_cast<double>(busy_flows > 0 ? busy_flows : 1));
  wake_by(deadline, wake);
  return deadline;
}

// A request block that fell due while the worker waited is written in the
// cycle that wakes for it, not only once the next cycle has seen the socket
// writable: a non-blocking send that finds no room simply writes nothing.
bool fell_due_while_waiting(const test_flow& flow, const timestamp& now) {
  return started && !flow.watched_for_requests && flow.test_socket.valid() &&
         requests_due(flow, now);
}

void move_data(test_flow& flow, const watch_list& watched, const timestamp& wake,
               const timestamp& now) {
  readiness ready = readiness_of(watched, flow);
  if (fell_due_while_waiting(flow, now)) {
    flow.watched_for_requests = true;
    ready.descriptor = flow.test_socket.get();
    ready.write = true;
  }
  if (ready.descriptor < 0) return;
  if (ready.descriptor == flow.listen_socket.get()) {
    if (ready.read && flow.state == state_listening && flow_accept(flow) != 0) {
      flow_finish(&flow, false, false);
    }
    return;  // a just accepted socket was not watched in this cycle
  }
  if (ready.descriptor != flow.test_socket.get()) return;
  if (ready.exception && !check_exception(flow)) {
    flow_finish(&flow, false, false);
    return;
  }
  if (ready.write) {
    if (flow.response_size > 0 && flow_write_pending(flow) == block_flow_ends) {
      flow_finish(&flow, false, false);
      return;
    }
    if (flow.watched_for_requests && flow.response_size == 0) {
      const timestamp deadline = loop_deadline(wake);
      if (flow_write_blocks(flow, &deadline) == block_flow_ends) {
        flow_finish(&flow, false, false);
        return;
      }
    }
  }
  if (ready.read || flow_read_waiting(flow)) {
    const timestamp deadline = loop_deadline(wake);
    if (flow_read_blocks(flow, &deadline) == block_flow_ends) flow_finish(&flow, false, false);
  }
}

void move_all_data(const watch_list& watched, const timestamp& wake) {
  timestamp now;
  time_now(now);
  for (list_node *node = list_front(&flows), *next = nullptr; node != nullptr; node = next) {
    next = node->next;
    move_data(flow_at(node), watched, wake, now);
  }
}

void* worker_main(void*) {
  worker_timing_apply(settings.realtime);
  watch_list watched;
  watched.entries.reserve(watch_capacity);
  for (;;) {
    timestamp wake;
    prepare_cycle(watched, wake);
    if (!wait_for_descriptors(watched, wake)) continue;
    if (watched.entries[0].revents != 0) handle_requests();
    make_due_interval_reports();
    move_all_data(watched, wake);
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
