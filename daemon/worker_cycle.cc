#include "daemon/worker_cycle.h"

#include <sys/socket.h>
#include <syslog.h>

#include <cerrno>
#include <cmath>

#include "common/daemon_log.h"
#include "common/diagnostics.h"
#include "daemon/block_engine.h"
#include "daemon/flow_setup.h"
#include "daemon/reports.h"
#include "daemon/request_queue.h"

namespace tarnstock {

namespace {

constexpr double cycle_timeout_seconds = 0.01;  // the longest wait while flows exist

// Room for every endpoint the daemon may hold and the wake-up descriptor.
constexpr size_t watch_capacity = static_cast<size_t>(max_daemon_endpoints) + 1;

// Adds events for the descriptor to what the flow watches in this cycle
// (one descriptor at a time: its listening socket, then its test socket).
void watch(test_flow& flow, int descriptor, uint32_t events) {
  flow.wanted_descriptor = descriptor;
  flow.wanted_events |= events;
}

// Whether the descriptor is still open as one of the flow's sockets. A
// socket that was closed (the listening one at accept) left the worker's
// watch set by itself, and its number may belong to another socket now.
bool still_open(const test_flow& flow, int descriptor) {
  return descriptor == flow.test_socket.get() || descriptor == flow.listen_socket.get();
}

// Brings the worker's watch set in line with what the flow wants to watch
// in this cycle, with a system call only when that changed: a bulk flow
// keeps its events from cycle to cycle. Events of no kind leave the set
// (the set would still report errors and hang-ups of a descriptor in it).
void update_watch(worker& w, test_flow& flow) {
  const int wanted = flow.wanted_events != 0 ? flow.wanted_descriptor : -1;
  const int watched = flow.watched_descriptor;
  if (wanted == watched && (wanted < 0 || flow.wanted_events == flow.watched_events)) return;
  if (watched >= 0 && wanted != watched && still_open(flow, watched)) w.wait_set.remove(watched);
  if (wanted == watched && wanted >= 0) {
    w.wait_set.change(wanted, flow.wanted_events, &flow);
  } else if (wanted >= 0) {
    w.wait_set.add(wanted, flow.wanted_events, &flow);
  }
  flow.watched_descriptor = wanted;
  flow.watched_events = wanted >= 0 ? flow.wanted_events : 0;
}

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

// Whether a request block would be written at the moment now if no
// response were pending. An unconnected socket would look writable and
// fail; it waits for its (late) connect instead. A block is due once
// next_write_time has come. A flow with as many requests outstanding as its
// peer can owe waits for a response to be read.
bool requests_waiting(const test_flow& flow, const timestamp& now) {
  return flow_write_state(flow, now) == direction_active && flow.connected &&
         (flow_requests_allowed(flow) || flow.write_done > 0) &&
         !time_later(flow.next_write_time, now);
}

// Whether waiting requests may go now. A pending response goes first,
// unless a response was the last block written and the pending one has not
// begun: then the requests have their turn, so that two endpoints asking
// each other without a gap both keep asking (each one's requests would
// otherwise make the other's answers crowd out its own requests for good).
bool requests_turn(const test_flow& flow) {
  return flow.response_size == 0 || (flow.request_turn && flow.response_done == 0);
}

// Notes in the flow whether requests wait, and whether they may go now.
void note_requests(test_flow& flow, const timestamp& now) {
  flow.requests_waiting = requests_waiting(flow, now);
  flow.watched_for_requests = flow.requests_waiting && requests_turn(flow);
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

// Whether the flow's time is over: both its directions are done, in flows
// that run.
bool time_over(const worker& w, const test_flow& flow, const timestamp& now) {
  return w.started && flow_write_done(flow, now) && flow_read_done(flow, now);
}

// Whether the flow's pending response has not moved on for too long: its
// peer stopped reading.
bool peer_stopped_reading(const worker& w, const test_flow& flow, const timestamp& now) {
  return w.started && flow.test_socket.valid() && flow_response_stalled(flow, now);
}

// Ends a flow whose peer stopped reading. Only this flow ends; the log says
// why.
void end_stalled(worker& w, test_flow& flow) {
  log_write(LOG_WARNING, "flow %d: peer read nothing of a pending response for %.0f s, abort flow",
            flow.id, stalled_response_timeout);
  set_flow_error(flow, "premature end of test: peer stopped reading for %.0f s",
                 stalled_response_timeout);
  flow_finish(w, flow, flow_end_early);
}

// Decides what to watch of one flow in this cycle and moves wake back to
// the flow's earliest due moment.
void prepare_flow(worker& w, test_flow& flow, const timestamp& now, timestamp& wake) {
  flow.wanted_descriptor = -1;
  flow.wanted_events = 0;
  flow.ready_events = 0;
  flow.watched_for_requests = false;
  if (flow.state == state_listening && flow.listen_socket.valid()) {
    watch(flow, flow.listen_socket.get(), watch_read);
  }
  if (!w.started || !flow.test_socket.valid()) return;

  const int socket = flow.test_socket.get();

  const direction_state writing = flow_write_state(flow, now);
  const bool requests_allowed = flow_requests_allowed(flow) || flow.write_done > 0;
  note_requests(flow, now);
  if (flow.response_size > 0 || flow.watched_for_requests) {
    watch(flow, socket, watch_write);
    w.busy_flows += 1;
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
  // Exceptions mean errors only: urgent data (watch_urgent) is read off in
  // move_data, and a socket is watched for it only while it is read.
  if (flow.connected && !flow.read_finished && !flow.request_held) {
    watch(flow, socket, watch_read | watch_urgent);
    w.busy_flows += 1;
  }
}

// Notes what the wait found in the flows (or, for the wake-up descriptor,
// the worker), before any flow can be removed in this cycle.
void note_ready(worker& w, int count) {
  for (int i = 0; i < count; ++i) {
    const watch_found found = w.wait_set.found(i);
    if (found.owner == nullptr) {
      w.requests_ready = true;
    } else {
      static_cast<test_flow*>(found.owner)->ready_events = found.events;
    }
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

readiness readiness_of(const test_flow& flow) {
  readiness ready;
  if (flow.watched_descriptor < 0) return ready;
  const uint32_t watched = flow.watched_events;
  const uint32_t found = flow.ready_events;
  ready.descriptor = flow.watched_descriptor;
  const bool ended = (found & (watch_error | watch_hang_up)) != 0;
  ready.read = (watched & watch_read) != 0 && ((found & watch_read) != 0 || ended);
  ready.write = (watched & watch_write) != 0 && ((found & watch_write) != 0 || ended);
  ready.exception = (watched & watch_urgent) != 0 && (found & watch_urgent) != 0;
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
timestamp loop_deadline(const worker& w, const timestamp& wake) {
  timestamp deadline;
  time_now(deadline);
  const int64_t sharing = w.busy_flows > 0 ? w.busy_flows : 1;
  time_advance(deadline, cycle_timeout_seconds / static_cast<double>(sharing));
  wake_by(deadline, wake);
  return deadline;
}

// A request block that fell due while the worker waited is written in the
// cycle that wakes for it, not only once the next cycle has seen the socket
// writable: a non-blocking send that finds no room simply writes nothing.
bool fell_due_while_waiting(const worker& w, const test_flow& flow, const timestamp& now) {
  return w.started && !flow.watched_for_requests && flow.test_socket.valid() &&
         requests_waiting(flow, now) && requests_turn(flow);
}

// A flow whose time ran out while the worker waited ends as at the start of
// a cycle, with its closing interval report, before its socket is read: the
// peer's end of the connection, due at the same moment and perhaps on
// another worker, may already be there and must not look premature.
bool end_if_over(worker& w, test_flow& flow, const timestamp& now) {
  if (!time_over(w, flow, now)) return false;
  flow_finish(w, flow, flow_end_planned);
  return true;
}

// Writes request blocks within the flow's share of the cycle; a flow that
// fails is finished.
block_result write_requests(worker& w, test_flow& flow, const timestamp& wake) {
  const timestamp deadline = loop_deadline(w, wake);
  if (flow_write_blocks(flow, &deadline) != block_flow_ends) return block_flow_goes_on;
  flow_finish(w, flow, flow_end_early);
  return block_flow_ends;
}

void move_data(worker& w, test_flow& flow, const timestamp& wake, const timestamp& now) {
  if (end_if_over(w, flow, now)) return;
  readiness ready = readiness_of(flow);
  if (fell_due_while_waiting(w, flow, now)) {
    flow.requests_waiting = true;
    flow.watched_for_requests = true;
    ready.descriptor = flow.test_socket.get();
    ready.write = true;
  }
  if (ready.descriptor < 0) return;
  if (ready.descriptor == flow.listen_socket.get()) {
    if (ready.read && flow.state == state_listening && flow_accept(flow) != 0) {
      flow_finish(w, flow, flow_end_early);
    }
    return;  // a just accepted socket was not watched in this cycle
  }
  if (ready.descriptor != flow.test_socket.get()) return;
  if (ready.exception && !check_exception(flow)) {
    flow_finish(w, flow, flow_end_early);
    return;
  }
  if (ready.write) {
    // Requests whose turn it is go before the pending response; otherwise
    // after it: once none is pending, or once the responses stopped at the
    // end of one for them (flow_write_pending).
    const bool requests_first = flow.watched_for_requests && flow.response_size > 0;
    if (requests_first && write_requests(w, flow, wake) == block_flow_ends) return;
    if (flow.response_size > 0 && flow_write_pending(flow) == block_flow_ends) {
      flow_finish(w, flow, flow_end_early);
      return;
    }
    if (!requests_first && flow.requests_waiting && requests_turn(flow) &&
        write_requests(w, flow, wake) == block_flow_ends) {
      return;
    }
  }
  if (ready.read || flow_read_waiting(flow)) {
    const timestamp deadline = loop_deadline(w, wake);
    if (flow_read_blocks(flow, &deadline, &w.read_scratch) == block_flow_ends) {
      flow_finish(w, flow, flow_end_early);
    }
  }
}

}  // namespace

void worker_open_watch(worker& w) {
  w.wait_set.open(watch_capacity);
  w.wait_set.add(w.requests.wakeup_read_end.get(), watch_read, nullptr);
}

void worker_run_cycle(worker& w) {
  timestamp now;
  time_now(now);
  worker_end_what_is_over(w, now);
  const timestamp wake = worker_decide_what_to_watch(w, now);
  if (!worker_wait(w, wake)) return;
  if (w.requests_ready) worker_handle_requests(w);
  worker_make_due_reports(w);
  worker_move_data(w, wake);
}

void worker_end_what_is_over(worker& w, const timestamp& now) {
  for (test_flow& flow : w.flows) {  // the flow may be removed
    if (time_over(w, flow, now)) {
      flow_finish(w, flow, flow_end_planned);
    } else if (peer_stopped_reading(w, flow, now)) {
      end_stalled(w, flow);
    }
  }
}

timestamp worker_decide_what_to_watch(worker& w, const timestamp& now) {
  timestamp wake = now;
  time_advance(wake, cycle_timeout_seconds);
  w.busy_flows = 0;
  for (test_flow& flow : w.flows) {
    prepare_flow(w, flow, now, wake);
    update_watch(w, flow);
  }
  return wake;
}

bool worker_wait(worker& w, const timestamp& wake) {
  w.requests_ready = false;
  struct timespec timeout = {0, 0};
  timestamp now;
  time_now(now);
  if (time_later(wake, now)) {
    const double left = seconds_between(now, wake);
    const double bounded = left < cycle_timeout_seconds ? left : cycle_timeout_seconds;
    timeout.tv_nsec = static_cast<long>(bounded * 1e9);
  }
  const struct timespec* limit = !w.flows.empty() ? &timeout : nullptr;
  const int count = w.wait_set.wait(limit);
  if (count < 0) return false;
  note_ready(w, count);
  return true;
}

// Hands every queued request in turn, without the queue's lock: adding and
// stopping flows make system calls and reports, and callers may queue more
// meanwhile.
void worker_handle_requests(worker& w) {
  rpc_request* request = request_queue_take_all(w.requests);
  while (request != nullptr) {
    rpc_request* const next = request->next_request;
    worker_handle_request(w, *request);
    request_finish(w.requests, *request);
    request = next;
  }
}

void worker_make_due_reports(worker& w) {
  if (!w.started) return;
  timestamp now;
  time_now(now);
  for (test_flow& flow : w.flows) {
    if (flow.settings.reporting_interval == 0 || !time_later(now, flow.report_due)) continue;
    if (flow.test_socket.valid()) tcp_info_snapshot(flow, flow.interval);
    make_report(flow, report_kind_interval);
    advance_report_due(flow, now);
  }
}

void worker_move_data(worker& w, const timestamp& wake) {
  timestamp now;
  time_now(now);
  for (test_flow& flow : w.flows) move_data(w, flow, wake, now);  // the flow may be removed
}

}  // namespace tarnstock
