#include "daemon/block_engine.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/daemon_log.h"
#include "common/diagnostics.h"
#include "common/timestamp.h"
#include "daemon/traffic.h"

namespace tarnstock {

namespace {

using steady_clock = std::chrono::steady_clock;

// A response of which no byte has gone out is given up after this many
// failed write attempts.
constexpr int response_attempt_limit = 10000;
// While no byte of a response is out, failed attempts wait for writability
// for at most this long in all (about one worker cycle), so that a full
// socket does not make the attempts a busy loop; once it is spent the
// remaining attempts follow each other at once.
constexpr auto first_byte_wait = std::chrono::milliseconds(10);
// Once part of a block is on the wire the rest must follow, or the stream
// cannot be parsed any more. The writer waits for writability for at most
// this long in all, then ends the flow rather than stall the worker thread
// and every other flow on it.
constexpr auto completion_wait = std::chrono::seconds(2);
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

// Waits until the socket can take data or the deadline passes: 1 writable
// (or in error, which the next send reports), 0 deadline passed, -1 poll
// failed with errno set.
int wait_writable(int socket, steady_clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return 0;
    // Rounded up: a wait of less than a millisecond must not become a
    // zero timeout, which would make the caller spin.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd entry{socket, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(milliseconds));
    if (ready > 0) return 1;
    if (ready < 0 && errno != EINTR) return -1;
  }
}

// The completion wait of one call that writes blocks which must not be left
// half on the wire. The deadline starts at the first wait.
struct completion_budget {
  steady_clock::time_point deadline{};
  bool running = false;
  // Set when a response was dropped because the peer does not read: the
  // further responses of the same call are dropped at once, or a peer that
  // sends many requests without reading would hold the worker (and every
  // other flow and call) for the attempts of each one.
  bool socket_full = false;
};

// Waits for writability so that a block partly on the wire can be
// completed. false when the budget ran out or poll failed; the flow's
// error is then set and the flow is to end.
bool wait_to_complete(test_flow& flow, completion_budget& budget) {
  if (!budget.running) {
    budget.deadline = steady_clock::now() + completion_wait;
    budget.running = true;
  }
  const int ready = wait_writable(flow.test_socket.get(), budget.deadline);
  if (ready > 0) return true;
  const int error = ready == 0 ? ETIMEDOUT : errno;
  // The flow's error text reaches no report, so the log says why it ended.
  log_write(LOG_WARNING, "premature end of test: %s, abort flow", std::strerror(error));
  set_flow_error(flow, "premature end of test: %s", std::strerror(error));
  return false;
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

// Sizes the next request block and writes its header into write_buffer.
// The rest of the buffer is the payload pattern, never rewritten.
void begin_request_block(test_flow& flow) {
  flow.write_block_size = next_request_size(flow);
  const int32_t response_size = next_response_size(flow);
  unsigned char* block = flow.write_buffer.get();
  put_be32(block + block_size_offset, flow.write_block_size);
  put_be32(block + requested_size_offset, response_size);
  timestamp now;
  time_now(now);
  put_timestamp(block, now);
}

// Accounts for a request block whose last byte has gone out and moves the
// schedule on by one gap.
block_result complete_request_block(test_flow& flow) {
  flow.write_done = 0;
  time_now(flow.last_write_end);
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

// What became of a write done on behalf of a response.
enum response_outcome {
  response_sent,
  response_given_up,  // the flow goes on without it
  response_flow_ends,
};

// Gives a response up after a write failure other than a full socket: the
// connection cannot carry it, and the read direction is no longer watched.
response_outcome give_up_response(test_flow& flow, int error) {
  log_write(LOG_WARNING, "premature end of test: %s, abort flow", std::strerror(error));
  flow.read_finished = true;
  return response_given_up;
}

// Writes the rest of a request block that is partly on the wire, so that a
// response does not land inside it.
response_outcome finish_request_block(test_flow& flow, completion_budget& budget) {
  const int socket = flow.test_socket.get();
  while (flow.write_done < flow.write_block_size) {
    const ssize_t sent = send_part(socket, flow.write_buffer.get() + flow.write_done,
                                   static_cast<size_t>(flow.write_block_size - flow.write_done));
    if (sent > 0) {
      add_bytes_written(flow, sent);
      flow.write_done += static_cast<int32_t>(sent);
      continue;
    }
    if (sent < 0 && !is_would_block(errno)) return give_up_response(flow, errno);
    if (!wait_to_complete(flow, budget)) return response_flow_ends;
  }
  return complete_request_block(flow) == block_flow_ends ? response_flow_ends : response_sent;
}

// Writes the response block built in write_buffer, size bytes.
response_outcome write_response(test_flow& flow, int32_t size, completion_budget& budget) {
  const int socket = flow.test_socket.get();
  const unsigned char* block = flow.write_buffer.get();
  const auto first_byte_deadline = steady_clock::now() + first_byte_wait;
  int failed_attempts = 0;
  int32_t written = 0;
  while (written < size) {
    const ssize_t sent = send_part(socket, block + written, static_cast<size_t>(size - written));
    if (sent > 0) {
      add_bytes_written(flow, sent);
      written += static_cast<int32_t>(sent);
      continue;
    }
    // A stream socket takes no bytes only when it is full.
    const int error = sent < 0 ? errno : EAGAIN;
    if (!is_would_block(error)) return give_up_response(flow, error);
    if (written > 0) {
      if (!wait_to_complete(flow, budget)) return response_flow_ends;
      continue;
    }
    if (++failed_attempts == response_attempt_limit) {
      log_write(LOG_WARNING, "tried to send response block %d times without success, dropping (%s)",
                response_attempt_limit, std::strerror(error));
      budget.socket_full = true;
      return response_given_up;
    }
    // A failed poll only costs the wait; the attempts stay bounded.
    wait_writable(socket, first_byte_deadline);
  }
  time_now(flow.last_write_end);
  add_block(flow, &flow_statistics::response_blocks_written);
  return response_sent;
}

// Answers the request block just read (still in read_buffer) with a
// response block of size bytes.
block_result send_response(test_flow& flow, int32_t size, completion_budget& budget) {
  if (budget.socket_full) return block_flow_goes_on;
  // One write_buffer serves both kinds of block: a request block partly on
  // the wire is finished first, and only then is the buffer's header
  // rewritten for the response.
  if (flow.write_done > 0) {
    const response_outcome finished = finish_request_block(flow, budget);
    if (finished == response_flow_ends) return block_flow_ends;
    if (finished == response_given_up) return block_flow_goes_on;
  }
  unsigned char* block = flow.write_buffer.get();
  const unsigned char* request = flow.read_buffer.get();
  put_be32(block + block_size_offset, size);
  put_be32(block + requested_size_offset, response_marker);
  std::memcpy(block + timestamp_seconds_offset, request + timestamp_seconds_offset, 16);
  if (!time_is_zero(get_timestamp(request))) {
    std::memcpy(block + block_header_size, request + block_header_size,
                minimum_block_size - block_header_size);
  }
  return write_response(flow, size, budget) == response_flow_ends ? block_flow_ends
                                                                  : block_flow_goes_on;
}

// One receive call of at most count bytes into read_buffer at read_done.
read_outcome read_part(test_flow& flow, int32_t count) {
  ssize_t got = 0;
  do {
    got = ::recv(flow.test_socket.get(), flow.read_buffer.get() + flow.read_done,
                 static_cast<size_t>(count), 0);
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

// Takes the sizes from the complete header in read_buffer: the block's size
// into read_block_size and the response size asked for into response_size,
// each only when legal. A block resumed after a partial read has its header
// checked again (response_size lives for one call only) but is warned about
// once, when its header came in.
void parse_header(test_flow& flow, int32_t& response_size, bool warn) {
  const unsigned char* header = flow.read_buffer.get();
  const int32_t maximum = flow.settings.maximum_block_size;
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

void take_response_block(test_flow& flow, const timestamp& sent, const timestamp& now) {
  add_block(flow, &flow_statistics::response_blocks_read);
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
                                int32_t response_size, completion_budget& budget) {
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
    return send_response(flow, response_size, budget);
  }
  return block_flow_goes_on;
}

// Measures and counts a block that has arrived whole, and answers it when
// it is a request that asks for a response.
block_result take_block(test_flow& flow, int32_t response_size, completion_budget& budget) {
  const timestamp sent = get_timestamp(flow.read_buffer.get());
  timestamp now;
  time_now(now);
  if (response_size == response_marker) {
    take_response_block(flow, sent, now);
    return block_flow_goes_on;
  }
  return take_request_block(flow, sent, now, response_size, budget);
}

}  // namespace

block_result flow_write_blocks(test_flow& flow) {
  const int socket = flow.test_socket.get();
  for (;;) {
    if (flow.write_done == 0) begin_request_block(flow);
    const ssize_t sent = send_part(socket, flow.write_buffer.get() + flow.write_done,
                                   static_cast<size_t>(flow.write_block_size - flow.write_done));
    if (sent < 0) {
      const int error = errno;
      if (is_would_block(error)) {
        log_write(LOG_WARNING, "write queue limit hit for flow %d", flow.id);
        return block_flow_goes_on;
      }
      set_flow_error(flow, "premature end of test: %s", std::strerror(error));
      return block_flow_ends;
    }
    if (sent == 0) return block_flow_goes_on;
    add_bytes_written(flow, sent);
    flow.write_done += static_cast<int32_t>(sent);
    if (flow.write_done >= flow.write_block_size &&
        complete_request_block(flow) == block_flow_ends) {
      return block_flow_ends;
    }
    if (!flow.settings.pushy) return block_flow_goes_on;
  }
}

block_result flow_read_blocks(test_flow& flow) {
  int32_t response_size = 0;  // of the block being read; 0 for none, -1 for a response
  completion_budget responses;  // shared by the responses this call writes
  for (;;) {
    bool header_arrived = false;
    if (flow.read_done < minimum_block_size) {
      if (read_part(flow, minimum_block_size - flow.read_done) == read_ended) {
        return block_flow_ends;
      }
      if (flow.read_done < minimum_block_size) return block_flow_goes_on;
      header_arrived = true;
    }
    parse_header(flow, response_size, header_arrived);
    if (flow.read_done < flow.read_block_size) {
      const read_outcome body = read_part(flow, flow.read_block_size - flow.read_done);
      if (body == read_ended) return block_flow_ends;
      if (body == read_would_block) return block_flow_goes_on;
      if (flow.read_done < flow.read_block_size) {
        if (flow.settings.pushy) continue;
        return block_flow_goes_on;
      }
    }
    flow.read_done = 0;
    if (take_block(flow, response_size, responses) == block_flow_ends) return block_flow_ends;
    if (!flow.settings.pushy) return block_flow_goes_on;
  }
}

}  // namespace tarnstock
