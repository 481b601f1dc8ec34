#include "daemon/worker_cycle.h"

#include <sys/socket.h>
#include <syslog.h>

#include <cerrno>
#include <cmath>
#include <mutex>

#include "common/daemon_log.h"
#include "common/diagnostics.h"
#include "daemon/block_engine.h"
#include "daemon/fixed_ring.h"
#include "daemon/flow_setup.h"
#include "daemon/flow_slots.h"
#include "daemon/reports.h"
#include "daemon/request_queue.h"
#include "daemon/worker_pool.h"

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

// Sharing. While the pool shares (worker_pool.h), a flow whose data moves
// without its owner's timing has its test socket watched once-only in its
// owner's set; the owner's wait that finds it ready queues it in the pool's
// run queue, and whichever worker takes it from there moves its data and
// arms the socket again. The owner keeps the rest: the starts and ends of
// directions, request blocks that fall due, the reports, the flow's end.
// Every step on such a flow, its owner's included, is taken under its
// slot's lock.

// The bytes a shared flow moves in one turn at most (the first call of a
// turn may pass it): every flow that has data to move gets as much before
// the next one's turn. A turn costs the run queue's entry, the flow's lock
// and two clock reads; on loopback at 512 flows over 15 workers, 128 KiB
// turns moved about three quarters of what 512 KiB turns moved, and 1 MiB
// turns no more, with the flows further apart.
constexpr uint64_t shared_turn_bytes = 4 * gathered_bytes_target;

// Wakes the pool's worker of index wake (none for -1): for the flows that
// wait in the run queue, or for one of its own flows.
void wake_worker(worker& w, int32_t wake) {
  if (wake >= 0) request_queue_wake(w.pool->workers[static_cast<size_t>(wake)]->requests);
}

// What a shared flow's test socket is watched for: what prepare_flow has a
// connected flow watch when no response is pending.
uint32_t shared_events(const test_flow& flow) {
  uint32_t events = 0;
  if (flow.watched_for_requests) events |= watch_write;
  if (!flow.read_finished && !flow.request_held) events |= watch_read | watch_urgent;
  return events;
}

// Whether any worker may move the flow's data at the moment now (with its
// requests noted, note_requests): a connected flow of plain blocks whose
// directions need nothing of its owner yet. Pushy loops take their share of
// their own worker's cycle, and responses in the making are the owner's to
// watch and time.
bool shareable(const test_flow& flow, const timestamp& now) {
  if (flow.settings.pushy != 0 || !requests_plain(flow.settings)) return false;
  if (flow.state == state_listening || !flow.connected || !flow.test_socket.valid()) return false;
  if (flow.response_size > 0 || !ring_empty(flow.owed) || !ring_empty(flow.outstanding) ||
      flow.request_held || flow_read_waiting(flow)) {
    return false;
  }
  if (flow_write_state(flow, now) == direction_over && !flow.write_finished) return false;
  if (flow_read_state(flow, now) == direction_over && !flow.read_finished &&
      flow.settings.shutdown != 0) {
    return false;
  }
  if (flow_write_done(flow, now) && flow_read_done(flow, now)) return false;
  return shared_events(flow) != 0;
}

// Watches the flow's test socket once-only for what it wants now: made
// once-only in (or added to) the owner's set, or armed again when it is not
// armed or wants something else. Not while the flow is queued: the worker
// that serves it arms it.
void watch_for_sharing(worker& w, test_flow& flow) {
  const int socket = flow.test_socket.get();
  const uint32_t events = shared_events(flow);
  if (!flow.watch_shared) {
    if (flow.watched_descriptor == socket) {
      w.wait_set.arm_once(socket, events, &flow);
    } else {
      if (flow.watched_descriptor >= 0 && still_open(flow, flow.watched_descriptor)) {
        w.wait_set.remove(flow.watched_descriptor);
      }
      w.wait_set.add_once(socket, events, &flow);
    }
  } else if (!flow.shared_armed || events != flow.watched_events) {
    w.wait_set.arm_once(socket, events, &flow);
  }
  flow.watch_shared = true;
  flow.shared_armed = true;
  flow.watched_descriptor = socket;
  flow.watched_events = events;
}

// Ends the flow's sharing: its socket leaves the owner's set, to come back
// as a plain one (update_watch). An entry of it still queued finds it no
// longer shared.
void stop_sharing(worker& w, test_flow& flow) {
  if (!flow.watch_shared) return;
  if (still_open(flow, flow.watched_descriptor)) w.wait_set.remove(flow.watched_descriptor);
  flow.watch_shared = false;
  flow.shared_armed = false;
  flow.watched_descriptor = -1;
  flow.watched_events = 0;
}

// Brings what the flow watches in line with this cycle: once-only for
// sharing when the pool shares and the flow may be shared, plain otherwise.
void choose_watch(worker& w, test_flow& flow, bool sharing, const timestamp& now) {
  if (sharing && w.started && shareable(flow, now)) {
    if (flow.shared_queued) {
      // A worker serves it and arms it again; one queued from before its
      // last plain cycle stays plain until that entry is taken.
      if (!flow.watch_shared) update_watch(w, flow);
      return;
    }
    watch_for_sharing(w, flow);
    return;
  }
  stop_sharing(w, flow);
  update_watch(w, flow);
}

// The wait found a shared flow's socket ready, which disarmed it: the flow
// is to be queued.
void found_for_sharing(worker& w, test_flow& flow, uint32_t events) {
  const std::lock_guard<std::mutex> hold(flow_lock(w, flow));
  flow.shared_armed = false;
  if (flow.shared_queued) return;
  flow.shared_queued = true;
  w.found_to_queue.push_back(run_entry{slot_key(flow.slot, flow.slot_generation), events});
}

// The flow that a run queue entry's key names, with its slot's lock taken
// into hold; none when the flow ended since (its slot is empty, or holds a
// later endpoint).
test_flow* lock_flow_of_key(worker& w, uint64_t key, std::unique_lock<std::mutex>& hold) {
  uint32_t generation = 0;
  flow_slot* const slot = slot_of_key(w.pool->slots, key, generation);
  if (slot == nullptr) return nullptr;
  hold = std::unique_lock<std::mutex>(slot->lock);
  return slot->generation == generation ? slot->flow : nullptr;
}

// Arms a shared flow's socket in its owner's set, whose wait queues the
// flow once the socket is ready.
void arm_in_owner_set(worker& w, test_flow& flow) {
  worker& owner = *w.pool->workers[static_cast<size_t>(flow.home_worker)];
  owner.wait_set.arm_once(flow.test_socket.get(), flow.watched_events, &flow);
  flow.shared_armed = true;
}

// Queues the shared flows noted for the run queue, in order. One that finds
// no room (an entry of an ended flow may still take a place) is armed in
// its owner's set instead. The flows may be any worker's, and may have
// ended since: they are reached by their keys.
void queue_found(worker& w) {
  const int count = static_cast<int>(w.found_to_queue.size());
  if (count == 0) return;
  int32_t wake = -1;
  const int queued = run_queue_push(w.pool->ready, w.found_to_queue.data(), count, wake);
  wake_worker(w, wake);
  for (int i = queued; i < count; ++i) {
    std::unique_lock<std::mutex> hold;
    test_flow* const flow = lock_flow_of_key(w, w.found_to_queue[i].key, hold);
    if (flow == nullptr) continue;
    flow->shared_queued = false;
    if (flow->watch_shared) arm_in_owner_set(w, *flow);
  }
  w.found_to_queue.clear();
}

// Moves a shared flow's data on what was found ready, as move_data does;
// false when the flow met its end.
bool move_shared_data(worker& w, test_flow& flow, uint32_t events) {
  flow.ready_events = events;
  const readiness ready = readiness_of(flow);
  flow.ready_events = 0;
  if (ready.exception && !check_exception(flow)) return false;
  if (ready.write && flow.watched_for_requests && flow_write_blocks(flow) == block_flow_ends) {
    return false;
  }
  return !ready.read || flow_read_blocks(flow, nullptr, &w.read_scratch) != block_flow_ends;
}

// What a shared flow moved in its turn.
struct turn_moved {
  uint64_t read = 0;
  uint64_t written = 0;
  bool socket_full = true;  // its last write, if any, was not taken whole
};

// One turn of a shared flow: writes and reads on what was found ready, and
// again while they bring bytes, up to shared_turn_bytes. A write that the
// socket took only part of filled it: the turn writes no more. false when
// the flow met its end.
bool take_turn(worker& w, test_flow& flow, uint32_t events, turn_moved& moved) {
  bool writing = (events & watch_write) != 0;
  bool reading = (events & watch_read) != 0;
  for (uint32_t found = events; found != 0;) {
    const uint64_t read_before = flow.total.bytes_read;
    const uint64_t written_before = flow.total.bytes_written;
    if (!move_shared_data(w, flow, found)) return false;
    const uint64_t read = flow.total.bytes_read - read_before;
    const uint64_t written = flow.total.bytes_written - written_before;
    moved.read += read;
    moved.written += written;
    writing = writing && written > 0 && flow.write_done == 0;
    reading = reading && read > 0;
    if (moved.read + moved.written >= shared_turn_bytes) break;
    found = (writing ? uint32_t{watch_write} : 0u) | (reading ? uint32_t{watch_read} : 0u);
  }
  moved.socket_full = !writing;
  return true;
}

// Gives a shared flow that was just served its next turn. One that moved
// data is likely to move more at once, and goes straight back to the end of
// the run queue: found readable when it read, and writable when its socket
// took all of its write (a socket that took part of one is full). One whose
// socket had nothing for it is armed in its owner's set, whose wait queues
// it once the socket is ready.
void serve_again(worker& w, test_flow& flow, const turn_moved& moved) {
  const uint32_t events = shared_events(flow);
  flow.watched_events = events;
  uint32_t again = 0;
  if (moved.read > 0) again = events & (watch_read | watch_write);
  if (moved.written > 0 && !moved.socket_full) again |= events & watch_write;
  if (again != 0) {
    flow.shared_queued = true;
    w.found_to_queue.push_back(run_entry{slot_key(flow.slot, flow.slot_generation), again});
    return;
  }
  arm_in_owner_set(w, flow);
}

// Leaves a shared flow to its owner, unarmed, and wakes the owner, whose
// next cycle sees to what the flow needs: its end, the end of a direction,
// a response.
void hand_back(worker& w, const test_flow& flow) { wake_worker(w, flow.home_worker); }

// Serves one flow the worker took from the run queue: moves its data and
// gives it its next turn.
void serve_shared(worker& w, const run_entry& entry) {
  std::unique_lock<std::mutex> hold;
  test_flow* const flow = lock_flow_of_key(w, entry.key, hold);
  if (flow == nullptr) return;  // it ended meanwhile
  flow->shared_queued = false;
  if (!flow->watch_shared) return;  // its owner took it back meanwhile
  timestamp now;
  time_now(now);
  note_requests(*flow, now);
  if (!shareable(*flow, now)) {
    hand_back(w, *flow);
    return;
  }
  turn_moved moved;
  if (!take_turn(w, *flow, entry.events, moved)) {
    flow->ended_elsewhere = true;
    hand_back(w, *flow);
    return;
  }
  time_now(now);
  note_requests(*flow, now);
  if (!shareable(*flow, now)) {
    hand_back(w, *flow);
    return;
  }
  serve_again(w, *flow, moved);
}

// Notes what the wait found in the flows (or, for the wake-up descriptor,
// the worker), before any flow can be removed in this cycle.
void note_ready(worker& w, int count) {
  for (int i = 0; i < count; ++i) {
    const watch_found found = w.wait_set.found(i);
    if (found.owner == nullptr) {
      w.requests_ready = true;
      continue;
    }
    test_flow& flow = *static_cast<test_flow*>(found.owner);
    if (flow.watch_shared) {
      found_for_sharing(w, flow, found.events);
    } else {
      flow.ready_events = found.events;
    }
  }
  queue_found(w);
}

}  // namespace

void worker_open_watch(worker& w) {
  w.wait_set.open(watch_capacity);
  w.wait_set.add(w.requests.wakeup_read_end.get(), watch_read, nullptr);
  w.found_to_queue.reserve(watch_capacity);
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
  worker_serve_shared(w);
}

void worker_end_what_is_over(worker& w, const timestamp& now) {
  for (test_flow& flow : w.flows) {  // the flow may be removed
    const std::lock_guard<std::mutex> hold(flow_lock(w, flow));
    if (flow.ended_elsewhere) {
      flow_finish(w, flow, flow_end_early);
    } else if (time_over(w, flow, now)) {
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
  const bool sharing = w.pool->sharing.load(std::memory_order_relaxed);
  for (test_flow& flow : w.flows) {
    const std::lock_guard<std::mutex> hold(flow_lock(w, flow));
    prepare_flow(w, flow, now, wake);
    choose_watch(w, flow, sharing, now);
  }
  return wake;
}

bool worker_wait(worker& w, const timestamp& wake) {
  w.requests_ready = false;
  struct timespec timeout = {0, 0};
  timestamp now;
  time_now(now);
  // Flows wait in the run queue: a look at the sockets, not a wait.
  if (time_later(wake, now) && !run_queue_waiting(w.pool->ready)) {
    const double left = seconds_between(now, wake);
    const double bounded = left < cycle_timeout_seconds ? left : cycle_timeout_seconds;
    timeout.tv_nsec = static_cast<long>(bounded * 1e9);
  }
  // A worker without flows of its own still serves those of the others
  // while the pool shares.
  const bool sharing = w.pool->sharing.load(std::memory_order_relaxed);
  const struct timespec* limit = !w.flows.empty() || sharing ? &timeout : nullptr;
  // While the pool shares, a worker that waits is woken when flows are
  // queued for any worker, and one that finds them queued already takes
  // them instead.
  const auto index = static_cast<int32_t>(w.index);
  const bool sleeps = sharing && timeout.tv_nsec > 0;
  if (sleeps && !run_queue_sleep(w.pool->ready, index)) {
    timeout = {0, 0};
    limit = &timeout;
  }
  const int count = w.wait_set.wait(limit);
  if (sleeps) run_queue_awake(w.pool->ready, index);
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
    if (flow.settings.reporting_interval == 0) continue;
    const std::lock_guard<std::mutex> hold(flow_lock(w, flow));
    if (!time_later(now, flow.report_due)) continue;
    if (flow.test_socket.valid()) tcp_info_snapshot(flow, flow.interval);
    make_report(flow, report_kind_interval);
    advance_report_due(flow, now);
  }
}

void worker_move_data(worker& w, const timestamp& wake) {
  timestamp now;
  time_now(now);
  for (test_flow& flow : w.flows) {  // the flow may be removed
    const std::lock_guard<std::mutex> hold(flow_lock(w, flow));
    move_data(w, flow, wake, now);
  }
}

void worker_serve_shared(worker& w) {
  if (!run_queue_waiting(w.pool->ready)) return;
  int32_t wake = -1;
  const int count =
      run_queue_take(w.pool->ready, w.taken, shared_batch, w.pool->workers.size(), wake);
  wake_worker(w, wake);
  for (int i = 0; i < count; ++i) serve_shared(w, w.taken[i]);
  queue_found(w);  // those served that go straight back
}

}  // namespace tarnstock
