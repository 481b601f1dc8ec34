#include "daemon/block_engine.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/daemon_log.h"
#include "common/diagnostics.h"
#include "common/timestamp.h"
#include "daemon/traffic.h"

namespace tarnstock {

namespace {

// With flow_control, more request blocks than this finished behind their
// schedule end the flow.
constexpr uint32_t behind_schedule_limit = 10000;

// MSG_NOSIGNAL turns the SIGPIPE of a write to a closed peer into EPIPE;
// platforms without the flag set SO_NOSIGPIPE on the socket instead.
#ifdef MSG_NOSIGNAL
constexpr int send_flags = MSG_NOSIGNAL;
#else
constexpr int send_flags = 0;
#endif

enum read_outcome {
  read_received,
  read_would_block,
  read_ended,
};

bool is_would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

void put_be32(unsigned char* at, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  at[0] = static_cast<unsigned char>(bits >> 24);
  at[1] = static_cast<unsigned char>(bits >> 16);
  at[2] = static_cast<unsigned char>(bits >> 8);
  at[3] = static_cast<unsigned char>(bits);
}

int32_t get_be32(const unsigned char* at) {
  const uint32_t bits =
      (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
  return static_cast<int32_t>(bits);
}

// The timestamp travels in the writer's host byte order.
void put_timestamp(unsigned char* block, const timestamp& t) {
  std::memcpy(block + timestamp_seconds_offset, &t.seconds, sizeof t.seconds);
  std::memcpy(block + timestamp_nanoseconds_offset, &t.nanoseconds, sizeof t.nanoseconds);
}

timestamp get_timestamp(const unsigned char* block) {
  timestamp t;
  std::memcpy(&t.seconds, block + timestamp_seconds_offset, sizeof t.seconds);
  std::memcpy(&t.nanoseconds, block + timestamp_nanoseconds_offset, sizeof t.nanoseconds);
  return t;
}

// Every count and sample goes into both statistics blocks.
void add_bytes_written(test_flow& flow, ssize_t count) {
  flow.interval.bytes_written += static_cast<uint64_t>(count);
  flow.total.bytes_written += static_cast<uint64_t>(count);
}

void add_block(test_flow& flow, uint32_t flow_statistics::*counter) {
  flow.interval.*counter += 1;
  flow.total.*counter += 1;
}

void add_sample(test_flow& flow, double flow_statistics::*minimum, double flow_statistics::*maximum,
                double flow_statistics::*sum, double x) {
  statistics_add_sample(flow.interval.*minimum, flow.interval.*maximum, flow.interval.*sum, x);
  statistics_add_sample(flow.total.*minimum, flow.total.*maximum, flow.total.*sum, x);
}

// One send call. A non-blocking send hardly ever sees EINTR, but when it
// does nothing was sent and the call is simply made again.
ssize_t send_part(int socket, const unsigned char* bytes, size_t count) {
  for (;;) {
    const ssize_t sent = ::send(socket, bytes, count, send_flags);
    if (sent >= 0 || errno != EINTR) return sent;
  }
}

// One gathering send call, again after EINTR as send_part.
ssize_t send_message(int socket, iovec* parts, size_t count) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t sent = ::sendmsg(socket, &message, send_flags);
    if (sent >= 0 || errno != EINTR) return sent;
  }
}

// Uncorks and corks the socket again, which sends what the socket holds at
// once: the complete request block leaves without waiting for the cork's
// timer. Where TCP_CORK does not exist there is nothing to do.
void cork_hook(int socket) {
#ifdef TCP_CORK
  const int off = 0;
  const int on = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
#else
  (void)socket;
#endif
}

// Sends what Nagle's algorithm holds back, by turning TCP_NODELAY on (which
// pushes the queued segments). A response answers a waiting peer; a peer
// that delays its ACK until its next request would otherwise see each
// response held back until then, one whole gap, and keeps doing so once it
// began. TCP_NODELAY stays on until the endpoint writes a request block of
// its own (restore_nagle), so an endpoint that only answers pays for the
// push once, not with two system calls per response.
void nagle_push_hook(test_flow& flow) {
  if (flow.nagle_suspended) return;
  const int on = 1;
  setsockopt(flow.test_socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  flow.nagle_suspended = true;
}

// Turns Nagle's algorithm back on before a request block, which the
// endpoint's own settings send with it.
void restore_nagle(test_flow& flow) {
  if (!flow.nagle_suspended) return;
  const int off = 0;
  setsockopt(flow.test_socket.get(), IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
  flow.nagle_suspended = false;
}

// Sizes the next request block and writes its header into write_buffer.
// The rest of the buffer is the payload pattern, never rewritten. A block
// that asks for a response is outstanding from here on; the caller made
// sure there is room to note it (flow_requests_allowed).
void begin_request_block(test_flow& flow) {
  restore_nagle(flow);
  flow.write_block_size = next_request_size(flow);
  const int32_t response_size = next_response_size(flow);
  unsigned char* block = flow.write_buffer.get();
  put_be32(block + block_size_offset, flow.write_block_size);
  put_be32(block + requested_size_offset, response_size);
  timestamp now;
  time_now(now);
  put_timestamp(block, now);
  if (response_size >= minimum_block_size &&
      ring_push_back(flow.outstanding, outstanding_request{now, response_size})) {
    flow.outstanding_response_bytes += response_size;
  }
}

timestamp current_time() {
  timestamp now;
  time_now(now);
  return now;
}

// Accounts for a request block whose last byte went out at the moment
// ended and moves the schedule on by one gap.
block_result complete_request_block(test_flow& flow, const timestamp& ended) {
  flow.write_done = 0;
  flow.request_turn = false;
  flow.last_write_end = ended;
  add_block(flow, &flow_statistics::request_blocks_written);
  const double gap = next_gap(flow);
  if (gap != 0) {
    time_advance(flow.next_write_time, gap);
    if (time_later(flow.last_write_end, flow.next_write_time)) {
      flow.behind_schedule += 1;
      if (flow.behind_schedule > behind_schedule_limit && flow.settings.flow_control) {
        return block_flow_ends;
      }
    }
  }
  if (flow.settings.cork) cork_hook(flow.test_socket.get());
  return block_flow_goes_on;
}

// What one send call did for the block being written.
enum part_outcome {
  part_block_complete,  // the block's last byte went out
  part_sent,            // some bytes went out, more are left
  part_would_block,     // the socket takes nothing now
  part_failed,          // the connection cannot carry data; errno is set
};

part_outcome outcome_of(ssize_t sent, int32_t done, int32_t size) {
  if (sent > 0) return done >= size ? part_block_complete : part_sent;
  // A stream socket takes no bytes only when it is full.
  if (sent == 0 || is_would_block(errno)) return part_would_block;
  return part_failed;
}

// One send call for the request block in write_buffer.
part_outcome write_request_part(test_flow& flow) {
  const ssize_t sent = send_part(flow.test_socket.get(), flow.write_buffer.get() + flow.write_done,
                                 static_cast<size_t>(flow.write_block_size - flow.write_done));
  if (sent > 0) {
    add_bytes_written(flow, sent);
    flow.write_done += static_cast<int32_t>(sent);
  }
  return outcome_of(sent, flow.write_done, flow.write_block_size);
}

}  // namespace

bool requests_plain(const flow_params& s) {
  return s.response_size.distribution == distribution_constant && s.response_size.param_one == 0 &&
         s.gap.distribution == distribution_constant && s.gap.param_one == 0 && s.write_rate == 0;
}

namespace {

// Whether the flow's request blocks may go out several to a send call:
// blocks of one constant size that ask for no response, each due as soon
// as the one before it is out (no gap, no rate) and not corked. Gathering
// them changes neither the bytes on the wire nor what the generator draws,
// only the number of calls, and so the number of the worker's cycles and
// of the reader's wake-ups, that a bulk flow costs.
bool gathers_blocks(const test_flow& flow) {
  const flow_params& s = flow.settings;
  return s.request_size.distribution == distribution_constant && requests_plain(s) && !s.cork;
}

// The blocks of size bytes that one gathering send call carries.
int32_t gathered_block_count(int32_t size) {
  const int32_t count = gathered_bytes_target / size;
  return std::clamp(count, int32_t{1}, max_gathered_blocks);
}

static_assert(sizeof(gathered_head{}.bytes) == block_header_size);

// The bodies of gathered blocks, which are all alike: zeros, or with byte
// counting the pattern of byte i being i modulo 256, as in every flow's
// write_buffer. Sending them from one copy for the whole daemon, which
// stays in the processors' caches, costs the kernel's copy less than
// sending them from each flow's own buffer.
constexpr size_t shared_body_size = static_cast<size_t>(gathered_bytes_target / 2);
alignas(64) const unsigned char zero_bodies[shared_body_size] = {};
struct pattern_bytes {
  alignas(64) unsigned char bytes[shared_body_size];
  constexpr pattern_bytes() : bytes() {
    for (size_t i = 0; i < shared_body_size; ++i) bytes[i] = static_cast<unsigned char>(i);
  }
};
constexpr pattern_bytes pattern_bodies;

// Where the bodies of the flow's gathered blocks come from.
const unsigned char* gathered_bodies(const test_flow& flow) {
  if (static_cast<size_t>(flow.write_block_size) > shared_body_size) {
    return flow.write_buffer.get();
  }
  return flow.settings.byte_counting ? pattern_bodies.bytes : zero_bodies;
}

// One send call for the request block being written and the blocks gathered
// behind it, each with a header of its own made now; their bodies, and the
// body of the first, come from gathered_bodies. Every block whose last byte
// went out is complete (with no gap, completing cannot end the flow). A
// gathered block left partly on the wire becomes the block being written,
// its header moved into write_buffer; those not begun are dropped unwritten.
part_outcome write_gathered_blocks(test_flow& flow) {
  const int32_t size = flow.write_block_size;
  const int32_t behind = gathered_block_count(size) - 1;
  unsigned char* const buffer = flow.write_buffer.get();
  // Bodies are the same bytes everywhere, so they may come from elsewhere.
  auto* const bodies = const_cast<unsigned char*>(gathered_bodies(flow));
  const size_t body_size = static_cast<size_t>(size) - block_header_size;
  iovec parts[2 + 2 * (max_gathered_blocks - 1)];
  size_t count = 0;
  const auto done = static_cast<size_t>(flow.write_done);
  if (done < block_header_size) {
    parts[count++] = {buffer + done, block_header_size - done};
    parts[count++] = {bodies + block_header_size, body_size};
  } else {
    parts[count++] = {bodies + done, static_cast<size_t>(size) - done};
  }
  const timestamp now = current_time();
  for (int32_t k = 0; k < behind; ++k) {
    unsigned char* const head = flow.gathered[k].bytes;
    std::memcpy(head, buffer, block_sizes_length);
    put_timestamp(head, now);
    parts[count++] = {head, block_header_size};
    parts[count++] = {bodies + block_header_size, body_size};
  }
  const ssize_t sent = send_message(flow.test_socket.get(), parts, count);
  if (sent <= 0) return outcome_of(sent, flow.write_done, size);
  // Every block the call completed went out with it.
  const timestamp sent_at = current_time();
  add_bytes_written(flow, sent);
  int64_t left = sent;
  for (int32_t next = 0;; ++next) {
    const int32_t rest = size - flow.write_done;
    if (left < rest) {
      flow.write_done += static_cast<int32_t>(left);
      return part_sent;
    }
    left -= rest;
    complete_request_block(flow, sent_at);
    if (left == 0) return part_block_complete;
    std::memcpy(buffer, flow.gathered[next].bytes, block_header_size);
  }
}

// One send call for the pending response: its first 40 bytes come from
// response_head, the rest from write_buffer's pattern, gathered into one
// call while both are left.
part_outcome write_response_part(test_flow& flow) {
  const int32_t done = flow.response_done;
  unsigned char* pattern = flow.write_buffer.get();
  ssize_t sent = 0;
  if (done < minimum_block_size) {
    iovec parts[2] = {
        {flow.response_head + done, static_cast<size_t>(minimum_block_size - done)},
        {pattern + minimum_block_size,
         static_cast<size_t>(flow.response_size - minimum_block_size)},
    };
    sent = send_message(flow.test_socket.get(), parts, parts[1].iov_len > 0 ? 2 : 1);
  } else {
    sent = send_part(flow.test_socket.get(), pattern + done,
                     static_cast<size_t>(flow.response_size - done));
  }
  if (sent > 0) {
    add_bytes_written(flow, sent);
    flow.response_done += static_cast<int32_t>(sent);
  }
  return outcome_of(sent, flow.response_done, flow.response_size);
}

// Gives the pending response and every owed one up after a write failure
// other than a full socket: the connection cannot carry them, and the read
// direction is no longer watched.
void give_up_response(test_flow& flow, int error) {
  log_write(LOG_WARNING, "premature end of test: %s, abort flow", std::strerror(error));
  flow.response_size = 0;
  flow.response_done = 0;
  ring_clear(flow.owed);
  flow.request_held = false;
  flow.read_finished = true;
}

// Accounts for the response whose last byte has gone out and makes the
// oldest owed response, if any, the pending one. true when there is one.
// The socket is pushed once a run of responses is out, not after each, so
// that queued responses leave in full segments.
bool complete_response_block(test_flow& flow) {
  time_now(flow.last_write_end);
  add_block(flow, &flow_statistics::response_blocks_written);
  flow.request_turn = true;
  flow.request_held = false;  // an owed response fits again
  if (!ring_empty(flow.owed)) {
    std::memcpy(flow.response_head, ring_at(flow.owed, 0).head, minimum_block_size);
    ring_drop_front(flow.owed, 1);
    flow.response_size = get_be32(flow.response_head + block_size_offset);
    flow.response_done = 0;
    flow.response_progress = flow.last_write_end;
    return true;
  }
  flow.response_size = 0;
  flow.response_done = 0;
  if (flow.settings.cork) {
    cork_hook(flow.test_socket.get());
  } else if (!flow.settings.nonagle) {
    nagle_push_hook(flow);
  }
  return false;
}

// The first byte of the block being read.
const unsigned char* read_block(const test_flow& flow) {
  return flow.read_buffer.get() + flow.read_offset;
}

// Builds into head the first 40 bytes of the response block of size bytes
// to the request just read (still in read_buffer).
void build_response_head(const test_flow& flow, int32_t size, unsigned char* head) {
  const unsigned char* request = read_block(flow);
  std::memcpy(head, flow.write_buffer.get(), minimum_block_size);
  put_be32(head + block_size_offset, size);
  put_be32(head + requested_size_offset, response_marker);
  std::memcpy(head + timestamp_seconds_offset, request + timestamp_seconds_offset, 16);
  if (!time_is_zero(get_timestamp(request))) {
    std::memcpy(head + block_header_size, request + block_header_size,
                minimum_block_size - block_header_size);
  }
}

// Answers the request just read with a response of size bytes. With no
// response pending it goes out at once as far as the socket takes it, the
// rest staying pending for the worker; otherwise it is owed behind the
// pending one (flow_read_blocks reads such a request only while there is
// room).
block_result send_response(test_flow& flow, int32_t size) {
  if (flow.response_size > 0) {
    owed_response owed;
    build_response_head(flow, size, owed.head);
    ring_push_back(flow.owed, owed);
    return block_flow_goes_on;
  }
  build_response_head(flow, size, flow.response_head);
  flow.response_size = size;
  flow.response_done = 0;
  time_now(flow.response_progress);
  return flow_write_pending(flow);
}

// One receive call of at most count bytes into into, which the caller made
// room for, counted as bytes of the current block.
read_outcome receive_part(test_flow& flow, unsigned char* into, int32_t count, int flags) {
  ssize_t got = 0;
  do {
    got = ::recv(flow.test_socket.get(), into, static_cast<size_t>(count), flags);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    flow.read_done += static_cast<int32_t>(got);
    flow.interval.bytes_read += static_cast<uint64_t>(got);
    flow.total.bytes_read += static_cast<uint64_t>(got);
    return read_received;
  }
  if (got == 0) {
    if (!(flow.read_finished && flow.settings.shutdown)) {
      print_diagnostic(diag_warning, 0, "premature shutdown of server flow");
    }
    flow.read_finished = true;
    return read_ended;
  }
  if (is_would_block(errno)) return read_would_block;
  set_flow_error(flow, "Premature end of test: %s", std::strerror(errno));
  return read_ended;
}

// One receive call of at most count bytes into read_buffer at read_done
// bytes behind the start of the current block; the caller made room.
read_outcome read_part(test_flow& flow, int32_t count) {
  return receive_part(flow, flow.read_buffer.get() + flow.read_offset + flow.read_done, count, 0);
}

// Whether the current block's body is dropped unread (body_drop_floor).
bool drops_body(const test_flow& flow) { return flow.read_block_size >= flow.body_drop_floor; }

// One receive call that drops the rest of the current block, whose first
// minimum_block_size bytes are in, without the kernel copying it. The call
// still gets room for it, behind the block's header moved to the front of
// read_buffer, for a kernel that copies all the same (a socket pair does):
// the bytes written there are never looked at.
read_outcome drop_body_part(test_flow& flow) {
  unsigned char* const buffer = flow.read_buffer.get();
  if (flow.read_offset != 0) {
    std::memmove(buffer, buffer + flow.read_offset, minimum_block_size);
    flow.read_offset = 0;
  }
  return receive_part(flow, buffer + minimum_block_size, flow.read_block_size - flow.read_done,
                      MSG_TRUNC);
}

// The size a block whose first block_sizes_length bytes are at header
// announces, when legal; otherwise the size of the block read before it,
// which an illegal size leaves in read_block_size.
int32_t announced_size(const test_flow& flow, const unsigned char* header) {
  const int32_t size = get_be32(header + block_size_offset);
  if (size < minimum_block_size || size > flow.settings.maximum_block_size) {
    return flow.read_block_size;
  }
  return size;
}

// Takes the sizes from the start of the block in read_buffer (its first
// block_sizes_length bytes have arrived): the block's size into
// read_block_size and the response size asked for into response_size, each
// only when legal. A block resumed after a partial read has its sizes
// checked again (response_size lives for one call only) but is warned about
// once, the first time.
void parse_header(test_flow& flow, int32_t& response_size) {
  const unsigned char* header = read_block(flow);
  const int32_t maximum = flow.settings.maximum_block_size;
  const bool warn = !flow.read_sizes_checked;
  flow.read_sizes_checked = true;
  const int32_t size = get_be32(header + block_size_offset);
  if (size < minimum_block_size || size > maximum) {
    if (warn) {
      log_write(LOG_WARNING, "flow %d parsed illegal cbs %d, ignoring (max: %d)", flow.id, size,
                maximum);
    }
  } else {
    flow.read_block_size = size;
  }
  const int32_t asked = get_be32(header + requested_size_offset);
  if (asked == 0 || asked == response_marker) {
    response_size = asked;
  } else if (asked < minimum_block_size || asked > maximum) {
    if (warn) {
      log_write(LOG_WARNING, "flow %d parsed illegal qbs %d, ignoring (max: %d)", flow.id, asked,
                maximum);
    }
  } else {
    response_size = asked;
  }
}

// Whether read_buffer holds a whole block that no receive call is needed for.
bool block_buffered(const test_flow& flow) {
  return flow.read_done >= block_sizes_length &&
         flow.read_done >= announced_size(flow, read_block(flow));
}

// Makes sure that size bytes from the start of the current block fit in
// read_buffer, moving the block's bytes read so far to the front when they
// would not. Blocks of one size are asked for in whole numbers (read_count),
// so a stream of them always fits and is never moved.
void make_room(test_flow& flow, int32_t size) {
  if (flow.read_offset + size <= flow.read_capacity) return;
  unsigned char* buffer = flow.read_buffer.get();
  std::memmove(buffer, buffer + flow.read_offset, static_cast<size_t>(flow.read_done));
  flow.read_offset = 0;
}

// How many bytes a receive call asks for that is to complete a block of
// size bytes: the rest of the block, and as many whole blocks of the same
// size as fit behind it in read_buffer, so that one call can bring a
// backlog of blocks and still ends where a block ends.
int32_t read_count(test_flow& flow, int32_t size) {
  make_room(flow, size);
  const int32_t behind = flow.read_capacity - flow.read_offset - size;
  return size - flow.read_done + behind / size * size;
}

// How many of the current block's first minimum_block_size bytes are still
// to come, with room made for them in read_buffer.
int32_t header_rest_count(test_flow& flow) {
  make_room(flow, minimum_block_size);
  return minimum_block_size - flow.read_done;
}

// How many bytes the receive call that begins a block asks for. Its size is
// not known before its first bytes are in, so the call reckons with blocks
// of the size the block before it had. A block that turns out shorter
// leaves the rest of the call's bytes in read_buffer for the blocks after
// it. While the owed responses are full only a header is asked for: a
// request asking for one is then held with no more than its header read,
// its body left in the socket. So it is where bodies are dropped: a body
// dropped unread is the rest of the block, never the blocks behind it.
int32_t block_start_count(test_flow& flow) {
  if ((flow.response_size > 0 && ring_full(flow.owed)) || drops_body(flow)) {
    return header_rest_count(flow);
  }
  return read_count(flow, flow.read_block_size);
}

// One receive call, or two, towards the end of the current block, whose
// sizes are in: the rest of the block and the whole blocks behind it that
// fit in read_buffer, or, when its body is dropped, the rest of its first
// minimum_block_size bytes and then the body, if it has one beyond them.
read_outcome read_body_part(test_flow& flow) {
  if (!drops_body(flow)) return read_part(flow, read_count(flow, flow.read_block_size));
  if (flow.read_done < minimum_block_size) {
    const int32_t count = header_rest_count(flow);
    const int32_t before = flow.read_done;
    const read_outcome head = read_part(flow, count);
    if (head != read_received || flow.read_done - before < count ||
        flow.read_done == flow.read_block_size) {
      return head;
    }
  }
  return drop_body_part(flow);
}

// Moves on past the block just taken: the surplus bytes behind it belong to
// the blocks after it, the next block's bytes read so far. An empty buffer
// starts again at its front.
void keep_surplus(test_flow& flow, int32_t surplus) {
  flow.read_offset = surplus > 0 ? flow.read_offset + flow.read_block_size : 0;
  flow.read_done = surplus;
  flow.read_sizes_checked = false;
}

// Settles the outstanding requests that a response answers, from the send
// time it echoes. The peer answers in order, so the request sent then is
// settled with every one before it, which the peer let pass without an
// answer (it ignores a response size it cannot take); a response that
// echoes no outstanding time settles the oldest.
void settle_outstanding(test_flow& flow, const timestamp& echoed) {
  size_t settled = 1;
  for (size_t i = 0; i < flow.outstanding.count; ++i) {
    const timestamp& sent = ring_at(flow.outstanding, i).sent;
    if (sent.seconds == echoed.seconds && sent.nanoseconds == echoed.nanoseconds) {
      settled = i + 1;
      break;
    }
  }
  settled = std::min(settled, flow.outstanding.count);
  for (size_t i = 0; i < settled; ++i) {
    flow.outstanding_response_bytes -= ring_at(flow.outstanding, i).response_size;
  }
  ring_drop_front(flow.outstanding, settled);
}

void take_response_block(test_flow& flow, const timestamp& sent, const timestamp& now) {
  add_block(flow, &flow_statistics::response_blocks_read);
  settle_outstanding(flow, sent);
  const double rtt = seconds_between(sent, now);
  if (rtt < 0) {
    log_write(LOG_CRIT, "received malformed rtt block of flow %d (rtt = %.3lfms), ignoring",
              flow.id, rtt * 1e3);
  } else {
    add_sample(flow, &flow_statistics::rtt_min, &flow_statistics::rtt_max,
               &flow_statistics::rtt_sum, rtt);
  }
  flow.last_read_end = now;
}

block_result take_request_block(test_flow& flow, const timestamp& sent, const timestamp& now,
                                int32_t response_size) {
  add_block(flow, &flow_statistics::request_blocks_read);
  if (!time_is_zero(flow.last_read_end)) {
    const double iat = seconds_between(flow.last_read_end, now);
    if (iat < 0) {
      log_write(LOG_CRIT,
                "calculated malformed iat of flow %d (iat = %.3lfms) (clock skew?), ignoring",
                flow.id, iat * 1e3);
    } else {
      add_sample(flow, &flow_statistics::iat_min, &flow_statistics::iat_max,
                 &flow_statistics::iat_sum, iat);
    }
  }
  flow.last_read_end = now;
  timestamp arrival;
  time_now(arrival);
  const double delay = seconds_between(sent, arrival);
  if (delay < 0) {
    log_write(
        LOG_NOTICE,
        "calculated malformed delay of flow %d (rtt = %.3lfms) (clocks out-of-sync?), ignoring",
        flow.id, delay * 1e3);
  } else {
    add_sample(flow, &flow_statistics::delay_min, &flow_statistics::delay_max,
               &flow_statistics::delay_sum, delay);
  }
  if (response_size >= minimum_block_size && !flow.read_finished) {
    return send_response(flow, response_size);
  }
  return block_flow_goes_on;
}

// Measures and counts a block that has arrived whole, and answers it when
// it is a request that asks for a response.
block_result take_block(test_flow& flow, int32_t response_size) {
  const timestamp sent = get_timestamp(read_block(flow));
  timestamp now;
  time_now(now);
  if (response_size == response_marker) {
    take_response_block(flow, sent, now);
    return block_flow_goes_on;
  }
  return take_request_block(flow, sent, now, response_size);
}

// What the writes for a pending response share: a failed write gives the
// response up, a full socket keeps it for a later cycle (noting the progress
// made so far, which holds off the stall time-out). true when the writing
// stops for now.
bool pending_write_stops(test_flow& flow, part_outcome outcome, bool moved) {
  if (outcome == part_failed) {
    give_up_response(flow, errno);
    return true;
  }
  if (outcome == part_would_block) {
    if (moved) time_now(flow.response_progress);
    return true;
  }
  return false;
}

// A pushy writer fills its socket at nearly every cycle: the warning is
// written at most once a second per flow, with the count of the ones in
// between (three writes and a stat of the time zone file per entry).
void warn_write_queue_limit(test_flow& flow) {
  timestamp now;
  time_now(now);
  log_write_repeated(flow.write_queue_warning, now, LOG_WARNING,
                     "write queue limit hit for flow %d", flow.id);
}

// Whether a loop that moves blocks is to return to the worker's cycle.
bool past(const timestamp* deadline) {
  if (deadline == nullptr) return false;
  timestamp now;
  time_now(now);
  return !time_later(*deadline, now);
}

}  // namespace

void flow_flush_warnings(test_flow& flow) {
  log_flush_repeated(flow.write_queue_warning, LOG_WARNING, "write queue limit hit for flow %d",
                     flow.id);
}

block_result flow_write_pending(test_flow& flow) {
  if (flow.response_size == 0) return block_flow_goes_on;
  bool moved = false;
  // One write_buffer serves both kinds of block: a request block partly on
  // the wire goes out whole first, so that the response does not land
  // inside it.
  while (flow.write_done > 0) {
    const part_outcome request = write_request_part(flow);
    if (pending_write_stops(flow, request, moved)) return block_flow_goes_on;
    moved = true;
    if (request == part_block_complete &&
        complete_request_block(flow, current_time()) == block_flow_ends) {
      return block_flow_ends;
    }
  }
  // Then the pending response and the owed ones after it, while the socket
  // takes them and no request waits for its turn between two of them.
  for (;;) {
    const part_outcome response = write_response_part(flow);
    if (pending_write_stops(flow, response, moved)) return block_flow_goes_on;
    moved = true;
    if (response == part_block_complete &&
        (!complete_response_block(flow) || flow.requests_waiting)) {
      return block_flow_goes_on;
    }
  }
}

bool flow_requests_allowed(const test_flow& flow) {
  return ring_empty(flow.outstanding) ||
         (!ring_full(flow.outstanding) &&
          flow.outstanding_response_bytes < max_outstanding_response_bytes);
}

bool flow_response_stalled(const test_flow& flow, const timestamp& now) {
  return flow.response_size > 0 &&
         seconds_between(flow.response_progress, now) > stalled_response_timeout;
}

block_result flow_write_blocks(test_flow& flow, const timestamp* deadline) {
  for (;;) {
    if (flow.write_done == 0) {
      if (!flow_requests_allowed(flow)) return block_flow_goes_on;
      begin_request_block(flow);
    }
    const bool gathered = gathers_blocks(flow);
    const part_outcome outcome = gathered ? write_gathered_blocks(flow) : write_request_part(flow);
    if (outcome == part_failed) {
      set_flow_error(flow, "premature end of test: %s", std::strerror(errno));
      return block_flow_ends;
    }
    if (outcome == part_would_block) {
      warn_write_queue_limit(flow);
      return block_flow_goes_on;
    }
    if (outcome == part_block_complete && !gathered &&
        complete_request_block(flow, current_time()) == block_flow_ends) {
      return block_flow_ends;
    }
    if (!flow.settings.pushy || past(deadline)) return block_flow_goes_on;
  }
}

namespace {

// Reads blocks as flow_read_blocks does, into whatever read_buffer holds.
block_result read_blocks(test_flow& flow, const timestamp* deadline) {
  int32_t response_size = 0;  // of the block being read; 0 for none, -1 for a response
  int32_t taken = 0;          // bytes of the blocks taken in this call
  for (;;) {
    // The block's first receive call asks for the header and the body
    // together; one that returns short has emptied the socket.
    bool drained = false;
    bool one_by_one = drops_body(flow);  // the block is read on its own, not with a backlog
    if (flow.read_done < block_sizes_length) {
      const int32_t count = block_start_count(flow);
      const int32_t before = flow.read_done;
      if (read_part(flow, count) == read_ended) return block_flow_ends;
      if (flow.read_done < block_sizes_length) return block_flow_goes_on;
      drained = flow.read_done - before < count;
    }
    parse_header(flow, response_size);
    one_by_one = one_by_one || drops_body(flow);
    // A request asking for a response is read while the response it adds
    // fits among the owed ones; then the flow reads no further until one
    // has gone out: a peer that does not read fills its own socket, not this
    // daemon's memory or time. Responses and plain requests are still read.
    // A peer of this kind never has more requests outstanding than fit, so
    // two endpoints answering each other never stop reading each other.
    if (response_size >= minimum_block_size && flow.response_size > 0 && ring_full(flow.owed) &&
        !flow.read_finished) {
      flow.request_held = true;
      return block_flow_goes_on;
    }
    if (flow.read_done < flow.read_block_size) {
      if (!drained) {
        const read_outcome body = read_body_part(flow);
        if (body == read_ended) return block_flow_ends;
        if (body == read_would_block) return block_flow_goes_on;
      }
      if (flow.read_done < flow.read_block_size) {
        if (flow.settings.pushy && !past(deadline)) continue;
        return block_flow_goes_on;
      }
    }
    const int32_t surplus = flow.read_done - flow.read_block_size;
    if (take_block(flow, response_size) == block_flow_ends) return block_flow_ends;
    taken += flow.read_block_size;
    keep_surplus(flow, surplus);
    // A whole block among the surplus arrived with the call that brought
    // it and is taken now, deadline or not: the socket may not wake the
    // worker for it again.
    if (block_buffered(flow)) continue;
    // A block read on its own (one whose body was dropped, or begun after
    // one) brought no blocks behind it: the call goes on for as many as one
    // receive call into read_buffer would have brought.
    if (one_by_one && taken + flow.read_block_size <= flow.read_capacity) continue;
    if (!flow.settings.pushy || past(deadline)) return block_flow_goes_on;
  }
}

// The bytes of the current block and after it that a later call needs: the
// first minimum_block_size of a block partly read (its sizes, its timestamp
// and the bytes a response echoes; the rest of a body is never looked at),
// or every byte read while a request is held, since whole blocks may follow
// it.
int32_t bytes_to_keep(const test_flow& flow) {
  if (flow.request_held) return flow.read_done;
  return std::min(flow.read_done, minimum_block_size);
}

// A flow that reads into its worker's scratch buffer for one call: the bytes
// kept at the front of its own read_buffer since the last call go to the
// scratch's front, and read_buffer is the scratch until the call ends; then
// what the next call needs goes back to the front of its own. The count
// kept is noted at the end of a call, since a response written in between
// may end a hold.
class scratch_reading {
 public:
  scratch_reading(test_flow& flow, block_buffer& scratch) : flow_(flow), scratch_(scratch) {
    std::memcpy(scratch_.get(), flow_.read_buffer.get(), static_cast<size_t>(flow_.read_kept));
    std::swap(flow_.read_buffer, scratch_);
  }
  scratch_reading(const scratch_reading&) = delete;
  scratch_reading& operator=(const scratch_reading&) = delete;
  ~scratch_reading() {
    std::swap(flow_.read_buffer, scratch_);
    flow_.read_kept = bytes_to_keep(flow_);
    std::memcpy(flow_.read_buffer.get(), scratch_.get() + flow_.read_offset,
                static_cast<size_t>(flow_.read_kept));
    flow_.read_offset = 0;
  }

 private:
  test_flow& flow_;
  block_buffer& scratch_;
};

}  // namespace

bool flow_read_waiting(const test_flow& flow) {
  return flow.connected && !flow.read_finished && !flow.request_held && block_buffered(flow);
}

block_result flow_read_blocks(test_flow& flow, const timestamp* deadline, block_buffer* scratch) {
  if (scratch == nullptr || flow.read_capacity != read_buffer_floor) {
    return read_blocks(flow, deadline);
  }
  const scratch_reading reading(flow, *scratch);
  return read_blocks(flow, deadline);
}

}  // namespace tarnstock
