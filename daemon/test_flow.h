// One flow endpoint on a daemon: its settings, its test connection (or the
// listening socket that waits for it), its schedule, the blocks in progress,
// its statistics and its random generator. A destination endpoint listens
// for one test connection; a source endpoint connects to a destination.
//
// Every resource a flow holds has an owner inside the record, so destroying
// the record releases everything on every path; flow_teardown releases them
// early, in a defined order (sockets, capture, buffers and their share of the
// memory account, generator).
//
// Thread safety: a test_flow belongs to the worker thread whose list holds
// it, which alone adds, starts, reports and ends it. Any worker may move its
// data (run_queue.h), so once the flow holds a slot (flow_slots.h) every
// thread works on it only under the slot's lock, the owner too. A capture
// thread works on its own copy of what it needs and never touches the flow.
#pragma once

#include <gsl/gsl_rng.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/daemon_log.h"
#include "common/records.h"
#include "common/timestamp.h"
#include "common/unique_fd.h"
#include "daemon/block_memory.h"
#include "daemon/capture.h"
#include "daemon/fixed_ring.h"
#include "daemon/flow_statistics.h"

namespace tarnstock {

enum flow_state : int32_t {
  state_source = 0,     // a source endpoint; never changes
  state_listening = 1,  // a destination waiting for its test connection
  state_accepted = 2,   // a destination whose test connection was accepted
};

struct rng_release {
  void operator()(gsl_rng* generator) const { gsl_rng_free(generator); }
};
using unique_rng = std::unique_ptr<gsl_rng, rng_release>;

// Responses an endpoint queues behind the one it is writing, and requests
// asking for a response it has outstanding (written, not yet answered).
// Both are bounded by the same number: a peer of this kind then never owes
// more responses than its queue holds, so it never has to stop reading, and
// two endpoints answering each other cannot both fill their sockets and
// wait on each other.
constexpr size_t owed_response_capacity = 256;

// The response bytes an endpoint asks for and has outstanding, at most,
// besides the one request it may always have outstanding: enough to keep a
// path busy, few enough that a peer answering large responses is never
// seconds of work behind the requests, which would still be on its hands
// when the test ends.
constexpr int64_t max_outstanding_response_bytes = 8 << 20;

// One request that asked for a response and is not answered yet.
struct outstanding_request {
  timestamp sent;             // the send time the response will echo
  int32_t response_size = 0;  // bytes asked for
};

// The first 40 bytes of a response to send: its header (size, the response
// marker, the request's timestamp) and the request's bytes 24 to 39 echoed.
struct owed_response {
  unsigned char head[minimum_block_size];
};

// Request blocks a bulk writer gathers into one send call at most, and the
// bytes it aims for in such a call (block_engine.h).
constexpr int32_t max_gathered_blocks = 16;
constexpr int32_t gathered_bytes_target = 128 * 1024;

// A reader drops the bodies of blocks of at least this many bytes in the
// kernel, unread (recv with MSG_TRUNC on a Linux TCP socket): nothing looks
// at a body past a block's first minimum_block_size bytes, and from about
// this size on the copy saved costs more than the second receive call per
// block that dropping takes. Where the kernel has no such drop the floor is
// never reached.
#ifdef __linux__
constexpr int32_t body_drop_block_floor = 8192;
#else
constexpr int32_t body_drop_block_floor = INT32_MAX;
#endif

// The header of a gathered request block after the first: block size,
// requested size and timestamp, as on the wire (24 bytes).
struct gathered_head {
  unsigned char bytes[24];
};

struct test_flow {
  int32_t id = -1;        // flow number; reports and stop_flow use it
  int64_t sequence = -1;  // creation number, unique and rising in the daemon:
                          // stop_flow ends the oldest endpoint with an id
  flow_state state = state_listening;
  int32_t endpoint = endpoint_destination;  // an endpoint_role, copied into reports
  unique_fd test_socket;                    // the test connection, none before accept/connect
  unique_fd listen_socket;                  // a destination's listening socket until accept
  flow_params settings;
  source_target target;  // a source's destination and late_connect
  // The schedule, from flow_start.
  timestamp write_start, read_start, write_stop, read_stop;
  timestamp last_read_end;    // end of the last complete block read
  timestamp last_write_end;   // end of the last complete block written
  timestamp start_time;       // begin of the final report
  timestamp report_begin;     // begin of the next interval report
  timestamp report_due;       // when the next interval report is due
  timestamp next_write_time;  // when the next request block may be written
  block_buffer read_buffer;
  block_buffer write_buffer;                      // payload pattern and the header being written
  block_memory_share buffer_memory;               // both buffers' bytes in the daemon's account
  int32_t write_block_size = minimum_block_size;  // bytes of the block being written
  int32_t read_block_size = minimum_block_size;   // bytes of the block being read
  int32_t read_capacity = 0;                      // bytes of read_buffer
  int32_t read_offset = 0;                        // where the current block begins in read_buffer
  int32_t read_done = 0;  // bytes in read_buffer from the start of the current
                          // block on, beyond it when the receive call that
                          // brought it brought more
  int32_t read_kept = 0;  // bytes of them that a flow reading into its worker's
                          // scratch keeps at the front of read_buffer between
                          // calls (flow_read_blocks)
  int32_t body_drop_floor = body_drop_block_floor;  // blocks of this size or larger have
                                                    // their bodies dropped unread
  bool read_sizes_checked = false;  // the current block's sizes were checked and any
                                    // illegal one warned about
  int32_t write_done = 0;           // bytes of the current block written so far
  // The headers of the request blocks gathered behind the current one into
  // the send call in progress; only for that call.
  gathered_head gathered[max_gathered_blocks - 1] = {};
  // The response block being written, kept across cycles while the socket
  // takes no more. Its first 40 bytes live here (header and the echoed
  // bytes 24 to 39 of its request); the rest is write_buffer's pattern, so a
  // request block partly on the wire is left intact.
  unsigned char response_head[minimum_block_size] = {};
  int32_t response_size = 0;    // bytes of the pending response, 0 for none
  int32_t response_done = 0;    // bytes of it written so far
  timestamp response_progress;  // when the pending response last moved on
  // Responses to requests read while response_head was being written,
  // oldest first; each becomes response_head in turn.
  fixed_ring<owed_response, owed_response_capacity> owed;
  // This endpoint's requests that asked for a response and are not
  // answered yet, oldest first, and the response bytes they ask for. While
  // the ring is full, or the bytes have reached
  // max_outstanding_response_bytes, no request block is begun.
  fixed_ring<outstanding_request, owed_response_capacity> outstanding;
  int64_t outstanding_response_bytes = 0;
  bool request_held = false;  // a request's sizes wait in read_buffer for room
                              // among the owed responses
  bool connected = false;
  bool request_turn = false;      // the last block written was a response: a due
                                  // request goes before the next one
  bool requests_waiting = false;  // set by the worker each cycle: a request block
                                  // is due but for a pending response
  bool nagle_suspended = false;   // TCP_NODELAY is on since the last response, not
                                  // by the endpoint's settings
  bool write_finished = false;
  bool read_finished = false;
  uint32_t behind_schedule = 0;     // request blocks finished after the next was due
  sockaddr_storage peer_address{};  // where a source connects
  socklen_t peer_address_length = 0;
  // The path MTU that reports carry, queried from test_socket at most once
  // a second (it changes only with the route) and afresh for the final
  // report. The interface MTU goes into final reports only, so it is
  // queried once per flow and kept nowhere.
  int32_t report_pmtu = 0;     // bytes, as last queried; 0 when unknown
  timestamp report_pmtu_time;  // when report_pmtu was queried; zero for never
  flow_statistics interval;    // since the last interval report
  flow_statistics total;       // since the start
  capture_state capture;       // packet capture of this endpoint
  unique_rng rng;              // made when the flow is added, seeded by flow_start
  std::string error;           // the last failure of this flow, in words
  // "write queue limit hit", which a pushy writer meets at nearly every
  // cycle: written at most once a second (block_engine.h).
  log_repeat write_queue_warning;
  // What the flow watches in the worker's watch set: the socket (test or
  // listening, -1 for none) and the events (watch_event bits) it is
  // registered for; what it wants in the cycle being prepared; and what the
  // cycle's wait found.
  int32_t watched_descriptor = -1;
  uint32_t watched_events = 0;
  int32_t wanted_descriptor = -1;
  uint32_t wanted_events = 0;
  uint32_t ready_events = 0;
  bool watched_for_requests = false;  // write readiness means: write request blocks
                                      // (they are due and it is their turn)
  // Its place among the pool's slots (-1 until a worker took the flow), the
  // generation of the slot it holds and the index of the worker that owns it.
  int32_t slot = -1;
  uint32_t slot_generation = 0;
  int32_t home_worker = -1;
  // Shared: any worker may move the flow's data. Its test socket is watched
  // once-only in the owner's set (watched_descriptor and watched_events say
  // what for), and a readiness found queues it in the pool's run queue.
  // Armed: a readiness will be found. Queued: an entry of it waits in the
  // run queue, or is being served, and its server gives it its next turn.
  bool watch_shared = false;
  bool shared_armed = false;
  bool shared_queued = false;
  // Another worker, moving the flow's data, met its end: the owner finishes
  // it (flow_end_early) in its next cycle.
  bool ended_elsewhere = false;
};

// Sets the initial values for a destination (endpoint_destination) or a
// source (endpoint_source) endpoint: id -1, no sockets, block sizes 40, both
// statistics reset.
void flow_init(test_flow& flow, endpoint_role kind);

// Formats at most 999 characters into the flow's error text.
void set_flow_error(test_flow& flow, const char* format, ...) __attribute__((format(printf, 2, 3)));

// What a direction of a flow is doing at a moment.
enum direction_state {
  direction_delayed,  // its start time is later than the moment
  direction_active,   // started, and its duration is negative or its stop time not reached
  direction_over,     // started, its duration is 0 or more and its stop time reached
};

// The state of a direction with schedule start/stop and the given duration
// (a negative duration never stops) at the moment now.
direction_state direction_state_at(const timestamp& start, const timestamp& stop, double duration,
                                   const timestamp& now);

direction_state flow_write_state(const test_flow& flow, const timestamp& now);
direction_state flow_read_state(const test_flow& flow, const timestamp& now);

// A direction is done when it finished, has a duration of exactly 0, or is
// over.
bool flow_write_done(const test_flow& flow, const timestamp& now);
bool flow_read_done(const test_flow& flow, const timestamp& now);

}  // namespace tarnstock
