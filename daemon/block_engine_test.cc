#include "daemon/block_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/captured_output.h"
#include "common/daemon_log.h"
#include "common/timestamp.h"
#include "daemon/traffic.h"

namespace tarnstock {
namespace {

using bytes = std::vector<unsigned char>;

constexpr int32_t flow_number = 7;

void set_non_blocking(int socket) {
  ASSERT_EQ(fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK), 0);
}

// A flow endpoint on one end of a connection whose other end the test
// drives. Sizes and gaps are constants, so no generator is needed.
struct engine_flow {
  test_flow flow;
  unique_fd peer;

  explicit engine_flow(int32_t maximum_block_size = 1000) {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    set_non_blocking(ends[0]);
    set_non_blocking(ends[1]);
    adopt(ends[0], ends[1], maximum_block_size);
  }

  engine_flow(int flow_socket, int peer_socket, int32_t maximum_block_size) {
    adopt(flow_socket, peer_socket, maximum_block_size);
  }

  void adopt(int flow_socket, int peer_socket, int32_t maximum_block_size) {
    flow_init(flow, endpoint_source);
    flow.id = flow_number;
    flow.settings.maximum_block_size = maximum_block_size;
    flow.settings.request_size = {distribution_constant, 40, 0};
    flow.test_socket.reset(flow_socket);
    peer.reset(peer_socket);
    const auto size = static_cast<size_t>(maximum_block_size);
    flow.read_capacity = read_buffer_size(maximum_block_size);
    flow.read_buffer.reset(
        static_cast<unsigned char*>(std::calloc(static_cast<size_t>(flow.read_capacity), 1)));
    flow.write_buffer.reset(static_cast<unsigned char*>(std::calloc(size, 1)));
  }

  void count_bytes() {
    flow.settings.byte_counting = 1;
    for (int32_t i = 0; i < flow.settings.maximum_block_size; ++i) {
      flow.write_buffer[i] = static_cast<unsigned char>(i);
    }
  }

  void send_to_flow(const bytes& data) {
    ASSERT_EQ(send(peer.get(), data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }

  // Everything the flow has written so far.
  bytes take_from_flow() {
    bytes data;
    unsigned char chunk[65536];
    for (int reads = 0; reads < 10000; ++reads) {
      const ssize_t got = recv(peer.get(), chunk, sizeof chunk, 0);
      if (got <= 0) break;
      data.insert(data.end(), chunk, chunk + got);
    }
    return data;
  }
};

void put_be32(bytes& block, size_t offset, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) block[offset + i] = static_cast<unsigned char>(bits >> (24 - 8 * i));
}

int32_t get_be32(const bytes& block, size_t offset) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits = (bits << 8) | block[offset + i];
  return static_cast<int32_t>(bits);
}

timestamp clock_plus(double seconds) {
  timestamp t;
  time_now(t);
  time_advance(t, seconds);
  return t;
}

// A block as a peer writes it: the header fields, bytes 24 to 39 marked
// 0xa0, 0xa1, ... so that an echo shows, zero payload. A header with an
// illegal size still takes 40 bytes.
bytes make_block(int32_t size, int32_t requested, const timestamp& sent) {
  bytes block(static_cast<size_t>(size < minimum_block_size ? minimum_block_size : size));
  put_be32(block, block_size_offset, size);
  put_be32(block, requested_size_offset, requested);
  std::memcpy(&block[timestamp_seconds_offset], &sent.seconds, 8);
  std::memcpy(&block[timestamp_nanoseconds_offset], &sent.nanoseconds, 8);
  for (int i = 24; i < 40; ++i) block[i] = static_cast<unsigned char>(0xa0 + i - 24);
  return block;
}

bytes concatenate(std::initializer_list<bytes> blocks) {
  bytes all;
  for (const auto& block : blocks) all.insert(all.end(), block.begin(), block.end());
  return all;
}

// count blocks of one size, all sent at the same moment.
bytes repeated_block(int32_t size, const timestamp& sent, uint32_t count) {
  const bytes block = make_block(size, 0, sent);
  bytes all;
  for (uint32_t i = 0; i < count; ++i) all.insert(all.end(), block.begin(), block.end());
  return all;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class BlockEngine : public testing::Test {
 protected:
  static void SetUpTestSuite() { log_open(log_stderr); }
};

TEST_F(BlockEngine, RequestBlockWireLayout) {
  engine_flow e;
  e.count_bytes();
  e.flow.settings.request_size = {distribution_constant, 300, 0};
  e.flow.settings.response_size = {distribution_constant, 0x0102, 0};
  const timestamp before = clock_plus(0);
  ASSERT_EQ(flow_write_blocks(e.flow), block_flow_goes_on);
  const timestamp after = clock_plus(0);

  const bytes block = e.take_from_flow();
  ASSERT_EQ(block.size(), 300u);
  EXPECT_EQ((bytes{block.begin(), block.begin() + 8}), (bytes{0, 0, 1, 0x2c, 0, 0, 1, 2}));
  timestamp sent;
  std::memcpy(&sent.seconds, &block[8], 8);
  std::memcpy(&sent.nanoseconds, &block[16], 8);
  EXPECT_FALSE(time_later(before, sent));
  EXPECT_FALSE(time_later(sent, after));
  for (size_t i = 24; i < 300; ++i) EXPECT_EQ(block[i], i % 256) << "byte " << i;
  EXPECT_EQ(block[299], 43);

  for (const flow_statistics* s : {&e.flow.interval, &e.flow.total}) {
    EXPECT_EQ(s->bytes_written, 300u);
    EXPECT_EQ(s->request_blocks_written, 1u);
  }
  EXPECT_EQ(e.flow.write_done, 0);
  EXPECT_FALSE(time_is_zero(e.flow.last_write_end));
}

TEST_F(BlockEngine, AnswersRequestsAskingForResponses) {
  struct response_case {
    const char* text;
    int32_t requested;
    bool zero_timestamp;
    size_t response_size;  // 0: no response
    const char* warning;
  };
  const response_case cases[] = {
      {"40 gives a bare header response", 40, false, 40, nullptr},
      {"100 gives a 100-byte response", 100, false, 100, nullptr},
      {"0 asks for none", 0, false, 0, nullptr},
      {"39 is illegal", 39, false, 0, "flow 7 parsed illegal qbs 39, ignoring (max: 1000)"},
      {"max + 1 is illegal", 1001, false, 0,
       "flow 7 parsed illegal qbs 1001, ignoring (max: 1000)"},
      {"zero timestamp: bytes 24 to 39 not echoed", 40, true, 40, nullptr},
  };
  for (const auto& c : cases) {
    engine_flow e;
    e.count_bytes();
    const timestamp sent = c.zero_timestamp ? timestamp{} : clock_plus(-0.001);
    const bytes request = make_block(200, c.requested, sent);
    e.send_to_flow(request);
    const std::string log = captured_output(
        STDERR_FILENO, [&] { EXPECT_EQ(flow_read_blocks(e.flow), block_flow_goes_on) << c.text; });
    EXPECT_EQ(e.flow.total.request_blocks_read, 1u) << c.text;
    if (c.warning != nullptr) {
      EXPECT_EQ(occurrences(log, c.warning), 1u) << c.text << ": " << log;
    } else {
      EXPECT_EQ(log.find("illegal"), std::string::npos) << c.text << ": " << log;
    }

    const bytes response = e.take_from_flow();
    ASSERT_EQ(response.size(), c.response_size) << c.text;
    EXPECT_EQ(e.flow.total.response_blocks_written, c.response_size > 0 ? 1u : 0u) << c.text;
    EXPECT_EQ(e.flow.total.bytes_written, c.response_size) << c.text;
    if (c.response_size == 0) continue;
    EXPECT_EQ(get_be32(response, 0), static_cast<int32_t>(c.response_size)) << c.text;
    EXPECT_EQ(get_be32(response, 4), -1) << c.text;
    EXPECT_TRUE(std::equal(&response[8], &response[24], &request[8])) << c.text;
    for (size_t i = 24; i < 40; ++i) {
      EXPECT_EQ(response[i], c.zero_timestamp ? i : request[i]) << c.text << ", byte " << i;
    }
    for (size_t i = 40; i < response.size(); ++i) EXPECT_EQ(response[i], i) << c.text;
  }
}

TEST_F(BlockEngine, IllegalBlockSizeIsReadAsPreviousSize) {
  {
    // At the start the previous size is 40: the header alone is the block,
    // and what follows it is the next header.
    engine_flow e;
    e.flow.settings.pushy = 1;
    e.send_to_flow(
        concatenate({make_block(39, 0, clock_plus(0)), make_block(60, 0, clock_plus(0))}));
    const std::string log = captured_output(
        STDERR_FILENO, [&] { EXPECT_EQ(flow_read_blocks(e.flow), block_flow_goes_on); });
    EXPECT_EQ(occurrences(log, "flow 7 parsed illegal cbs 39, ignoring (max: 1000)"), 1u) << log;
    EXPECT_EQ(e.flow.total.request_blocks_read, 2u);
    EXPECT_EQ(e.flow.total.bytes_read, 100u);
    EXPECT_EQ(e.flow.read_done, 0);
  }
  {
    // Within one call a block with illegal fields takes the size and the
    // response size of the block before it.
    engine_flow e;
    e.flow.settings.pushy = 1;
    bytes damaged = make_block(100, 1001, clock_plus(0));
    put_be32(damaged, block_size_offset, 1001);
    e.send_to_flow(concatenate({make_block(100, 40, clock_plus(0)), damaged}));
    const std::string log = captured_output(
        STDERR_FILENO, [&] { EXPECT_EQ(flow_read_blocks(e.flow), block_flow_goes_on); });
    EXPECT_EQ(occurrences(log, "flow 7 parsed illegal cbs 1001, ignoring (max: 1000)"), 1u) << log;
    EXPECT_EQ(occurrences(log, "flow 7 parsed illegal qbs 1001, ignoring (max: 1000)"), 1u) << log;
    EXPECT_EQ(e.flow.total.request_blocks_read, 2u);
    EXPECT_EQ(e.flow.total.response_blocks_written, 2u);
    EXPECT_EQ(e.take_from_flow().size(), 80u);
  }
}

TEST_F(BlockEngine, BlocksArrivingInPiecesAreCompletedLater) {
  engine_flow e;
  const bytes header = make_block(40, 0, clock_plus(0));
  e.send_to_flow(bytes(header.begin(), header.begin() + 10));
  EXPECT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  EXPECT_EQ(e.flow.read_done, 10);
  EXPECT_EQ(e.flow.total.bytes_read, 10u);
  e.send_to_flow(bytes(header.begin() + 10, header.end()));
  EXPECT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  EXPECT_EQ(e.flow.total.request_blocks_read, 1u);
  EXPECT_EQ(e.flow.read_done, 0);

  // A body split over two calls is answered once it is whole: the response
  // size is taken from the header again in the second call.
  const bytes block = make_block(200, 40, clock_plus(0));
  e.send_to_flow(bytes(block.begin(), block.begin() + 120));
  EXPECT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  EXPECT_EQ(e.flow.read_done, 120);
  EXPECT_EQ(e.flow.total.request_blocks_read, 1u);
  EXPECT_TRUE(e.take_from_flow().empty());
  e.send_to_flow(bytes(block.begin() + 120, block.end()));
  EXPECT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  EXPECT_EQ(e.flow.total.request_blocks_read, 2u);
  EXPECT_EQ(e.take_from_flow().size(), 40u);
}

TEST_F(BlockEngine, RoundTripTimeFromResponse) {
  engine_flow e;
  e.flow.settings.response_size = {distribution_constant, 40, 0};
  ASSERT_EQ(flow_write_blocks(e.flow), block_flow_goes_on);
  bytes echo = e.take_from_flow();
  ASSERT_EQ(echo.size(), 40u);
  EXPECT_EQ(get_be32(echo, 4), 40);
  put_be32(echo, requested_size_offset, -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  e.send_to_flow(echo);
  ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  for (const flow_statistics* s : {&e.flow.interval, &e.flow.total}) {
    EXPECT_EQ(s->response_blocks_read, 1u);
    EXPECT_EQ(s->request_blocks_read, 0u);
    EXPECT_GE(s->rtt_min, 0.02);
    EXPECT_LT(s->rtt_min, 10.0);
    EXPECT_EQ(s->rtt_max, s->rtt_min);
    EXPECT_EQ(s->rtt_sum, s->rtt_min);
  }
  const timestamp first_end = e.flow.last_read_end;
  EXPECT_FALSE(time_is_zero(first_end));

  // A response stamped in the future gives no sample but still counts as
  // the last block read.
  e.send_to_flow(make_block(40, -1, clock_plus(1)));
  const std::string log = captured_output(
      STDERR_FILENO, [&] { ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on); });
  EXPECT_NE(log.find("received malformed rtt block of flow 7 (rtt = -"), std::string::npos) << log;
  EXPECT_NE(log.find("ms), ignoring"), std::string::npos) << log;
  EXPECT_EQ(e.flow.total.response_blocks_read, 2u);
  EXPECT_EQ(e.flow.total.rtt_sum, e.flow.total.rtt_min);
  EXPECT_TRUE(time_later(e.flow.last_read_end, first_end));
}

TEST_F(BlockEngine, InterArrivalTimeFromSecondBlockOn) {
  engine_flow e;
  e.send_to_flow(make_block(40, 0, clock_plus(-0.001)));
  ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  EXPECT_EQ(e.flow.total.iat_min, statistics_minimum_start);
  EXPECT_EQ(e.flow.total.iat_sum, 0);
  EXPECT_GE(e.flow.total.delay_min, 0.001);  // the delay is measured from the first block on
  EXPECT_LT(e.flow.total.delay_min, 10.0);

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  e.send_to_flow(make_block(40, 0, clock_plus(0)));
  ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  for (const flow_statistics* s : {&e.flow.interval, &e.flow.total}) {
    EXPECT_EQ(s->request_blocks_read, 2u);
    EXPECT_GE(s->iat_min, 0.02);
    EXPECT_LT(s->iat_min, 10.0);
    EXPECT_EQ(s->iat_sum, s->iat_min);
  }
}

TEST_F(BlockEngine, NegativeDelayIsOnlyLogged) {
  engine_flow e;
  e.send_to_flow(make_block(40, 0, clock_plus(1)));
  const std::string log = captured_output(
      STDERR_FILENO, [&] { ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on); });
  EXPECT_NE(log.find("calculated malformed delay of flow 7 (rtt = -"), std::string::npos) << log;
  EXPECT_NE(log.find("ms) (clocks out-of-sync?), ignoring"), std::string::npos) << log;
  for (const flow_statistics* s : {&e.flow.interval, &e.flow.total}) {
    EXPECT_EQ(s->request_blocks_read, 1u);
    EXPECT_EQ(s->delay_min, statistics_minimum_start);
    EXPECT_EQ(s->delay_max, statistics_maximum_start);
    EXPECT_EQ(s->delay_sum, 0);
  }
}

TEST_F(BlockEngine, FlowControlEndsFlowFarBehindSchedule) {
  for (const bool flow_control : {true, false}) {
    engine_flow e;
    e.flow.settings.flow_control = flow_control;
    // The schedule starts at the epoch, so every block is finished late.
    e.flow.settings.gap = {distribution_constant, 1e-6, 0};
    int calls = 0;
    block_result result = block_flow_goes_on;
    while (result == block_flow_goes_on && calls < 10005) {
      result = flow_write_blocks(e.flow);
      ++calls;
      if (calls % 50 == 0) e.take_from_flow();
    }
    if (flow_control) {
      EXPECT_EQ(result, block_flow_ends);
      EXPECT_EQ(calls, 10001);
      EXPECT_TRUE(e.flow.error.empty()) << e.flow.error;
    } else {
      EXPECT_EQ(result, block_flow_goes_on);
    }
    EXPECT_EQ(e.flow.behind_schedule, static_cast<uint32_t>(calls)) << flow_control;
    EXPECT_EQ(e.flow.total.request_blocks_written, static_cast<uint32_t>(calls)) << flow_control;
  }
}

TEST_F(BlockEngine, PeerClosingMidBlockEndsFlowAtNextRead) {
  engine_flow e;
  const bytes block = make_block(100, 0, clock_plus(0));
  e.send_to_flow(bytes(block.begin(), block.begin() + 60));
  e.peer.reset();
  EXPECT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  EXPECT_EQ(e.flow.read_done, 60);
  const std::string written =
      captured_output(STDERR_FILENO, [&] { EXPECT_EQ(flow_read_blocks(e.flow), block_flow_ends); });
  EXPECT_EQ(written, ": warning: premature shutdown of server flow\n");
  EXPECT_TRUE(e.flow.read_finished);
  EXPECT_EQ(e.flow.total.request_blocks_read, 0u);
}

TEST_F(BlockEngine, WriteToClosedPeerEndsFlowWithoutSignal) {
  engine_flow e;
  e.peer.reset();
  EXPECT_EQ(flow_write_blocks(e.flow), block_flow_ends);
  EXPECT_EQ(e.flow.error, "premature end of test: Broken pipe");
}

TEST_F(BlockEngine, PushyMovesBlocksUntilSocketBlocks) {
  for (const bool pushy : {false, true}) {
    engine_flow e;
    e.flow.settings.pushy = pushy;
    const std::string log = captured_output(
        STDERR_FILENO, [&] { EXPECT_EQ(flow_write_blocks(e.flow), block_flow_goes_on); });
    const uint32_t written = e.flow.total.request_blocks_written;
    if (pushy) {
      EXPECT_GT(written, 10u);
      EXPECT_EQ(occurrences(log, "write queue limit hit for flow 7"), 1u) << log;
      EXPECT_EQ(e.flow.total.bytes_written,
                40u * written + static_cast<uint64_t>(e.flow.write_done));
    } else {
      EXPECT_EQ(written, static_cast<uint32_t>(max_gathered_blocks));  // one send call
      EXPECT_TRUE(log.empty()) << log;
    }

    // Without pushy one receive call: as many whole blocks as read_buffer
    // holds of a backlog larger than it.
    engine_flow reader;
    reader.flow.settings.pushy = pushy;
    const auto per_call = static_cast<uint32_t>(reader.flow.read_capacity / 40);
    const uint32_t backlog = per_call + 5;
    reader.send_to_flow(repeated_block(40, clock_plus(0), backlog));
    EXPECT_EQ(flow_read_blocks(reader.flow), block_flow_goes_on);
    EXPECT_EQ(reader.flow.total.request_blocks_read, pushy ? backlog : per_call) << pushy;
    EXPECT_EQ(reader.flow.read_done, 0);
  }
}

// A writer that meets its full socket call after call logs the first time
// only; the count of the rest comes when the flow ends.
TEST_F(BlockEngine, FullSocketIsLoggedOnceASecondAndCountedAtTheEnd) {
  engine_flow e;
  e.flow.settings.pushy = true;
  const std::string log = captured_output(STDERR_FILENO, [&] {
    for (int call = 0; call < 100; ++call) {
      EXPECT_EQ(flow_write_blocks(e.flow), block_flow_goes_on);
    }
  });
  EXPECT_EQ(occurrences(log, "write queue limit hit for flow 7\n"), 1u) << log;
  EXPECT_EQ(occurrences(log, "\n"), 1u) << log;
  const std::string flushed = captured_output(STDERR_FILENO, [&] {
    flow_flush_warnings(e.flow);
    flow_flush_warnings(e.flow);
  });
  EXPECT_EQ(occurrences(flushed, "write queue limit hit for flow 7 (repeated 99 times)\n"), 1u)
      << flushed;
  EXPECT_EQ(occurrences(flushed, "\n"), 1u) << flushed;
}

// Puts a request block of the flow partly on the wire: the flow's socket
// then holds as much as it takes.
void write_partial_request(engine_flow& e) {
  e.flow.settings.request_size = {distribution_constant, 2000000, 0};
  ASSERT_EQ(flow_write_blocks(e.flow), block_flow_goes_on);
  ASSERT_GT(e.flow.write_done, 0);
  ASSERT_LT(e.flow.write_done, 2000000);
}

// Writes the flow's pending response while a thread drains the peer, until
// want bytes have arrived or 5 s have passed; returns what arrived.
bytes drain_pending(engine_flow& e, size_t want) {
  bytes received;
  std::thread drain([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    unsigned char chunk[65536];
    while (received.size() < want && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{e.peer.get(), POLLIN, 0};
      poll(&entry, 1, 50);
      const ssize_t got = recv(e.peer.get(), chunk, sizeof chunk, 0);
      if (got > 0) received.insert(received.end(), chunk, chunk + got);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (e.flow.response_size > 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{e.flow.test_socket.get(), POLLOUT, 0};
    poll(&entry, 1, 50);
    EXPECT_EQ(flow_write_pending(e.flow), block_flow_goes_on) << e.flow.error;
  }
  drain.join();
  return received;
}

// Fills the flow's sending side without the engine, so that not a byte of
// a response can go out.
void fill_flow_socket(engine_flow& e) {
  const bytes filler(4096);
  for (int sends = 0; sends < 100000; ++sends) {
    if (send(e.flow.test_socket.get(), filler.data(), filler.size(), MSG_NOSIGNAL) < 0) break;
  }
  for (int sends = 0; sends < 100000; ++sends) {
    if (send(e.flow.test_socket.get(), filler.data(), 1, MSG_NOSIGNAL) < 0) break;
  }
}

// A request block partly on the wire goes out whole before the response to
// a request that arrives meanwhile, and neither waits for the socket: what
// does not fit is resumed by later calls.
TEST_F(BlockEngine, ResponseWaitsForPartialRequestBlock) {
  engine_flow e(2000000);
  write_partial_request(e);
  e.send_to_flow(make_block(40, 40, clock_plus(0)));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on) << e.flow.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  ASSERT_EQ(e.flow.response_size, 40);
  EXPECT_GT(e.flow.write_done, 0);

  const bytes received = drain_pending(e, 2000040);
  ASSERT_EQ(received.size(), 2000040u);
  EXPECT_EQ(get_be32(received, 0), 2000000);
  EXPECT_EQ(get_be32(received, 2000000), 40);
  EXPECT_EQ(get_be32(received, 2000004), -1);
  EXPECT_EQ(received[2000000 + 24], 0xa0);  // bytes 24 to 39 echoed
  EXPECT_EQ(e.flow.write_done, 0);
  EXPECT_EQ(e.flow.response_size, 0);
  EXPECT_EQ(e.flow.total.request_blocks_written, 1u);
  EXPECT_EQ(e.flow.total.response_blocks_written, 1u);
  EXPECT_EQ(e.flow.total.bytes_written, 2000040u);
}

// A response to a full socket stays pending, however long; only the
// stall check, at stalled_response_timeout, gives up on it.
TEST_F(BlockEngine, ResponseToFullSocketStaysPendingUntilStalled) {
  engine_flow e;
  fill_flow_socket(e);
  const timestamp sent = clock_plus(0);
  e.send_to_flow(make_block(40, 40, sent));
  const std::string log = captured_output(STDERR_FILENO, [&] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(flow_write_pending(e.flow), block_flow_goes_on);
  });
  EXPECT_EQ(log.find("without success"), std::string::npos) << log;
  EXPECT_EQ(e.flow.response_size, 40);
  EXPECT_EQ(e.flow.response_done, 0);
  EXPECT_EQ(e.flow.total.bytes_written, 0u);
  EXPECT_FALSE(e.flow.read_finished);

  EXPECT_FALSE(flow_response_stalled(e.flow, clock_plus(stalled_response_timeout - 1)));
  EXPECT_TRUE(flow_response_stalled(e.flow, clock_plus(stalled_response_timeout + 1)));

  // Once the peer reads, the response follows the filler.
  bytes received;
  for (int round = 0; round < 1000 && e.flow.response_size > 0; ++round) {
    const bytes part = e.take_from_flow();
    received.insert(received.end(), part.begin(), part.end());
    EXPECT_EQ(flow_write_pending(e.flow), block_flow_goes_on);
  }
  const bytes rest = e.take_from_flow();
  received.insert(received.end(), rest.begin(), rest.end());
  ASSERT_GE(received.size(), 40u);
  const size_t at = received.size() - 40;
  EXPECT_EQ(get_be32(received, at), 40);
  EXPECT_EQ(get_be32(received, at + 4), -1);
  timestamp echoed;
  std::memcpy(&echoed.seconds, &received[at + timestamp_seconds_offset], 8);
  std::memcpy(&echoed.nanoseconds, &received[at + timestamp_nanoseconds_offset], 8);
  EXPECT_EQ(echoed.seconds, sent.seconds);
  EXPECT_EQ(echoed.nanoseconds, sent.nanoseconds);
  EXPECT_EQ(e.flow.total.response_blocks_written, 1u);
  EXPECT_FALSE(flow_response_stalled(e.flow, clock_plus(stalled_response_timeout + 1)));
}

// A peer that sends many requests and reads nothing fills its own socket:
// while a response is pending the flow reads requests on only as long as
// their responses fit among the owed ones, and reads on once one is out.
// The responses leave in the order of their requests, each of its own size
// and with its own request's timestamp.
TEST_F(BlockEngine, RequestsReadWhileResponsePendingAreOwedUpToCapacity) {
  engine_flow e;
  e.flow.settings.pushy = 1;
  fill_flow_socket(e);
  constexpr int count = static_cast<int>(owed_response_capacity) + 20;
  constexpr int held = static_cast<int>(owed_response_capacity) + 1;  // pending and owed
  const timestamp first = clock_plus(0);
  bytes requests;
  for (int i = 0; i < count; ++i) {
    timestamp sent = first;
    sent.nanoseconds = i;  // tells the responses apart
    requests = concatenate({requests, make_block(40, i % 2 == 0 ? 40 : 60, sent)});
  }
  e.send_to_flow(requests);
  EXPECT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  EXPECT_EQ(e.flow.total.request_blocks_read, static_cast<uint32_t>(held));
  EXPECT_TRUE(e.flow.request_held);
  EXPECT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  EXPECT_EQ(e.flow.total.request_blocks_read, static_cast<uint32_t>(held));

  bytes received;
  for (int round = 0; round < 10000 && e.flow.total.request_blocks_read < count; ++round) {
    const bytes part = e.take_from_flow();
    received.insert(received.end(), part.begin(), part.end());
    EXPECT_EQ(flow_write_pending(e.flow), block_flow_goes_on);
    if (!e.flow.request_held) {
      EXPECT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
    }
  }
  for (int round = 0; round < 10000 && e.flow.response_size > 0; ++round) {
    const bytes part = e.take_from_flow();
    received.insert(received.end(), part.begin(), part.end());
    EXPECT_EQ(flow_write_pending(e.flow), block_flow_goes_on);
  }
  const bytes rest = e.take_from_flow();
  received.insert(received.end(), rest.begin(), rest.end());
  EXPECT_FALSE(e.flow.request_held);
  EXPECT_EQ(e.flow.total.request_blocks_read, static_cast<uint32_t>(count));
  EXPECT_EQ(e.flow.total.response_blocks_written, static_cast<uint32_t>(count));

  // The filler comes first; the responses, 50 bytes each on average, last.
  constexpr size_t responses_size = count / 2 * 40 + count / 2 * 60;
  ASSERT_GE(received.size(), responses_size);
  size_t at = received.size() - responses_size;
  for (int i = 0; i < count; ++i) {
    const int32_t size = i % 2 == 0 ? 40 : 60;
    ASSERT_EQ(get_be32(received, at), size) << "response " << i;
    EXPECT_EQ(get_be32(received, at + 4), -1) << "response " << i;
    int64_t nanoseconds = 0;
    std::memcpy(&nanoseconds, &received[at + timestamp_nanoseconds_offset], 8);
    EXPECT_EQ(nanoseconds, i) << "response " << i;
    EXPECT_EQ(received[at + 24], 0xa0) << "response " << i;
    at += static_cast<size_t>(size);
  }
}

// An endpoint begins no request block while owed_response_capacity of its
// requests await responses (requests that ask for none do not count). A
// response settles the request whose send time it echoes and every
// unanswered one before it; one that echoes no outstanding time settles
// the oldest.
TEST_F(BlockEngine, OutstandingRequestsAreBoundedUntilAnswered) {
  constexpr auto capacity = static_cast<uint32_t>(owed_response_capacity);
  {
    engine_flow plain;
    for (uint32_t call = 1; call <= 2 * capacity; ++call) {
      ASSERT_EQ(flow_write_blocks(plain.flow), block_flow_goes_on);
      if (call % 50 == 0) plain.take_from_flow();
    }
    EXPECT_EQ(plain.flow.total.request_blocks_written, 2 * capacity * max_gathered_blocks);
    EXPECT_TRUE(flow_requests_allowed(plain.flow));
  }
  engine_flow e;
  e.flow.settings.pushy = 1;
  e.flow.settings.response_size = {distribution_constant, 40, 0};
  ASSERT_EQ(flow_write_blocks(e.flow), block_flow_goes_on);
  EXPECT_EQ(e.flow.total.request_blocks_written, capacity);
  EXPECT_FALSE(flow_requests_allowed(e.flow));
  bytes requests = e.take_from_flow();
  ASSERT_EQ(requests.size(), 40u * capacity);
  // The response to request i, as the peer writes it.
  const auto response_to = [&requests](size_t i) {
    bytes response(requests.begin() + static_cast<ptrdiff_t>(40 * i),
                   requests.begin() + static_cast<ptrdiff_t>(40 * i + 40));
    put_be32(response, requested_size_offset, -1);
    return response;
  };
  struct settle_case {
    const char* text;
    bytes response;
    uint32_t settled;
  };
  const settle_case cases[] = {
      {"the oldest answered", response_to(0), 1},
      {"the 11th answered, 9 let pass before it", response_to(10), 10},
      {"an unknown time settles the oldest", make_block(40, -1, timestamp{}), 1},
  };
  uint32_t written = capacity;
  for (const auto& c : cases) {
    e.send_to_flow(c.response);
    ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on) << c.text;
    EXPECT_TRUE(flow_requests_allowed(e.flow)) << c.text;
    ASSERT_EQ(flow_write_blocks(e.flow), block_flow_goes_on) << c.text;
    written += c.settled;
    EXPECT_EQ(e.flow.total.request_blocks_written, written) << c.text;
    EXPECT_FALSE(flow_requests_allowed(e.flow)) << c.text;
    e.take_from_flow();
  }
}

// Large responses are bounded by their bytes too: with 3 MB responses an
// endpoint has three requests outstanding (the third passes the bound), and
// a response read makes room for the next; one request may always be
// outstanding, however large its response.
TEST_F(BlockEngine, OutstandingResponseBytesAreBounded) {
  struct bytes_case {
    int32_t response_size;
    uint32_t outstanding;
  };
  constexpr bytes_case cases[] = {
      {3000000, 3}, {4194304, 2}, {8388608, 1}, {2000000000, 1}, {40, owed_response_capacity}};
  for (const bytes_case& c : cases) {
    engine_flow e;
    e.flow.settings.pushy = 1;
    // The largest response the endpoint may ask for; its own buffers stay
    // small, as it writes only requests of 40 bytes.
    e.flow.settings.maximum_block_size = c.response_size;
    e.flow.settings.request_size = {distribution_constant, 40, 0};
    e.flow.settings.response_size = {distribution_constant, static_cast<double>(c.response_size),
                                     0};
    ASSERT_EQ(flow_write_blocks(e.flow), block_flow_goes_on) << c.response_size;
    EXPECT_EQ(e.flow.total.request_blocks_written, c.outstanding) << c.response_size;
    EXPECT_FALSE(flow_requests_allowed(e.flow)) << c.response_size;
    const bytes requests = e.take_from_flow();
    bytes response(requests.begin(), requests.begin() + 40);
    put_be32(response, requested_size_offset, -1);
    e.send_to_flow(response);
    ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on) << c.response_size;
    EXPECT_TRUE(flow_requests_allowed(e.flow)) << c.response_size;
  }
}

// Two endpoints that ask each other for responses as large as their
// requests, with no gap, keep answering each other: each reads on while it
// owes the other responses, so neither waits for the other on a full
// socket. Driven the way the worker drives them, for at most 5 s.
TEST_F(BlockEngine, EndpointsAskingEachOtherLargeResponsesKeepAnswering) {
  constexpr int32_t block = 1000000;
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  set_non_blocking(ends[0]);
  set_non_blocking(ends[1]);
  engine_flow one(ends[0], -1, block);
  engine_flow other(ends[1], -1, block);
  for (engine_flow* e : {&one, &other}) {
    e->flow.settings.pushy = 1;
    e->flow.settings.request_size = {distribution_constant, block, 0};
    e->flow.settings.response_size = {distribution_constant, block, 0};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  captured_output(STDERR_FILENO, [&] {
    while (
        (one.flow.total.response_blocks_read < 20 || other.flow.total.response_blocks_read < 20) &&
        std::chrono::steady_clock::now() < deadline) {
      for (engine_flow* e : {&one, &other}) {
        test_flow& flow = e->flow;
        if (flow.response_size > 0) {
          ASSERT_EQ(flow_write_pending(flow), block_flow_goes_on);
        } else if (flow_requests_allowed(flow) || flow.write_done > 0) {
          ASSERT_EQ(flow_write_blocks(flow), block_flow_goes_on);
        }
        if (!flow.request_held) {
          ASSERT_EQ(flow_read_blocks(flow), block_flow_goes_on);
        }
      }
    }
  });
  EXPECT_GE(one.flow.total.response_blocks_read, 20u);
  EXPECT_GE(other.flow.total.response_blocks_read, 20u);
}

// Responses (and requests that ask for none) are read on while a response
// is pending: two endpoints that answer each other's large requests must
// not hold each other.
TEST_F(BlockEngine, ResponsesAreReadWhileResponsePending) {
  engine_flow e;
  fill_flow_socket(e);
  e.send_to_flow(make_block(40, 40, clock_plus(0)));
  EXPECT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  ASSERT_EQ(e.flow.response_size, 40);
  e.send_to_flow(
      concatenate({make_block(40, -1, clock_plus(0)), make_block(40, 0, clock_plus(0))}));
  EXPECT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  EXPECT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  EXPECT_FALSE(e.flow.request_held);
  EXPECT_EQ(e.flow.total.response_blocks_read, 1u);
  EXPECT_EQ(e.flow.total.request_blocks_read, 2u);
}

// Bulk blocks (one constant size, no response, no gap) go out several to a
// send call, each with a header of its own and the pattern behind it; a
// call that the socket takes only in part leaves the block it stopped in to
// be resumed, header and all. Other traffic writes one block per call.
TEST_F(BlockEngine, BulkBlocksAreGatheredIntoOneSendCall) {
  engine_flow e(10000);
  e.count_bytes();
  e.flow.settings.request_size = {distribution_constant, 8000, 0};
  const timestamp before = clock_plus(0);
  ASSERT_EQ(flow_write_blocks(e.flow), block_flow_goes_on);
  EXPECT_EQ(e.flow.total.request_blocks_written, 16u);  // 128 KiB / 8000 bytes
  // Pushy fills the socket, most likely ending inside a block; after the
  // peer has read, plain calls finish that block and go on.
  e.flow.settings.pushy = 1;
  captured_output(STDERR_FILENO, [&] { flow_write_blocks(e.flow); });
  e.flow.settings.pushy = 0;
  bytes stream = e.take_from_flow();
  for (int call = 0; call < 3 || (e.flow.write_done != 0 && call < 50); ++call) {
    ASSERT_EQ(flow_write_blocks(e.flow), block_flow_goes_on);
    const bytes part = e.take_from_flow();
    stream.insert(stream.end(), part.begin(), part.end());
  }
  const timestamp after = clock_plus(0);

  ASSERT_EQ(e.flow.write_done, 0);
  ASSERT_EQ(stream.size(), 8000u * e.flow.total.request_blocks_written);
  EXPECT_EQ(e.flow.total.bytes_written, stream.size());
  timestamp previous = before;
  for (size_t at = 0; at < stream.size(); at += 8000) {
    ASSERT_EQ(get_be32(stream, at), 8000) << "block at " << at;
    ASSERT_EQ(get_be32(stream, at + 4), 0) << "block at " << at;
    timestamp sent;
    std::memcpy(&sent.seconds, &stream[at + 8], 8);
    std::memcpy(&sent.nanoseconds, &stream[at + 16], 8);
    EXPECT_FALSE(time_later(previous, sent)) << "block at " << at;
    EXPECT_FALSE(time_later(sent, after)) << "block at " << at;
    previous = sent;
    for (size_t i = 24; i < 8000; i += 997) ASSERT_EQ(stream[at + i], i % 256) << at << "+" << i;
  }
  // Without byte counting the bodies are zeros.
  engine_flow plain(10000);
  plain.flow.settings.request_size = {distribution_constant, 8000, 0};
  ASSERT_EQ(flow_write_blocks(plain.flow), block_flow_goes_on);
  const bytes zeros = plain.take_from_flow();
  ASSERT_EQ(zeros.size(), 16u * 8000);
  for (size_t at = 0; at < zeros.size(); at += 8000) {
    EXPECT_EQ(get_be32(zeros, at), 8000) << "block at " << at;
    EXPECT_TRUE(
        std::all_of(&zeros[at + 24], &zeros[at + 8000], [](unsigned char b) { return b == 0; }))
        << "block at " << at;
  }

  struct single_case {
    const char* text;
    void (*set)(flow_params&);
  };
  const single_case singles[] = {
      {"a gap",
       [](flow_params& s) {
         s.gap = {distribution_constant, 0.001, 0};
       }},
      {"a rate", [](flow_params& s) { s.write_rate = 1000000; }},
      {"responses",
       [](flow_params& s) {
         s.response_size = {distribution_constant, 40, 0};
       }},
      {"drawn sizes",
       [](flow_params& s) {
         s.request_size = {distribution_uniform, 40, 80};
       }},
      {"cork", [](flow_params& s) { s.cork = 1; }},
  };
  for (const auto& c : singles) {
    engine_flow one;
    c.set(one.flow.settings);
    ASSERT_EQ(flow_write_blocks(one.flow), block_flow_goes_on) << c.text;
    EXPECT_EQ(one.flow.total.request_blocks_written, 1u) << c.text;
  }
}

// A pushy loop returns to the worker's cycle once its deadline has passed,
// after at least one block, with room left in the socket.
TEST_F(BlockEngine, PushyLoopsEndAtDeadline) {
  const timestamp passed = clock_plus(-1);
  engine_flow e;
  e.flow.settings.pushy = 1;
  EXPECT_EQ(flow_write_blocks(e.flow, &passed), block_flow_goes_on);
  EXPECT_EQ(e.flow.total.request_blocks_written, static_cast<uint32_t>(max_gathered_blocks));

  engine_flow reader;
  reader.flow.settings.pushy = 1;
  const auto per_call = static_cast<uint32_t>(reader.flow.read_capacity / 40);
  reader.send_to_flow(repeated_block(40, clock_plus(0), per_call + 1));
  EXPECT_EQ(flow_read_blocks(reader.flow, &passed), block_flow_goes_on);
  EXPECT_EQ(reader.flow.total.request_blocks_read, per_call);
  EXPECT_EQ(flow_read_blocks(reader.flow, &passed), block_flow_goes_on);
  EXPECT_EQ(reader.flow.total.request_blocks_read, per_call + 1);
}

// What a reader made of a stream, as far as its own buffer or a shared
// scratch could make a difference.
struct reading_outcome {
  uint32_t requests_read = 0;
  uint32_t responses_read = 0;
  uint32_t responses_written = 0;
  uint64_t bytes_read = 0;
  int32_t read_done = 0;
  bool held = false;
  bool times_sent_read = false;  // every delay and round-trip time from a block's own timestamp
  bytes answers;                 // the flow's responses, in the order they left

  bool operator==(const reading_outcome&) const = default;
};

// One read call; with a scratch, one that other flows of the worker have
// just read into, so that only what the flow kept can carry a block on.
void read_once(engine_flow& e, block_buffer* scratch) {
  if (scratch != nullptr) std::memset(scratch->get(), 0xee, read_buffer_floor);
  EXPECT_EQ(flow_read_blocks(e.flow, nullptr, scratch), block_flow_goes_on) << e.flow.error;
}

// Sends the chunks to a fresh reader, one read call after each (its sending
// side full first when asked, so that responses pile up and requests are
// held), then lets it answer and read on until it has done all it can.
reading_outcome read_in_chunks(const std::vector<bytes>& chunks, bool full_socket,
                               block_buffer* scratch, int32_t body_drop_floor) {
  engine_flow e;
  e.flow.body_drop_floor = body_drop_floor;
  e.count_bytes();
  e.flow.settings.pushy = full_socket;
  if (full_socket) fill_flow_socket(e);
  bytes received;
  for (const bytes& chunk : chunks) {
    e.send_to_flow(chunk);
    read_once(e, scratch);
  }
  for (int round = 0; round < 10000; ++round) {
    const uint64_t before = e.flow.total.bytes_read + e.flow.total.bytes_written;
    const bytes part = e.take_from_flow();
    received.insert(received.end(), part.begin(), part.end());
    EXPECT_EQ(flow_write_pending(e.flow), block_flow_goes_on);
    if (!e.flow.request_held) read_once(e, scratch);
    const uint64_t after = e.flow.total.bytes_read + e.flow.total.bytes_written;
    if (after == before && part.empty() && e.flow.response_size == 0) break;
  }
  reading_outcome out;
  out.requests_read = e.flow.total.request_blocks_read;
  out.responses_read = e.flow.total.response_blocks_read;
  out.responses_written = e.flow.total.response_blocks_written;
  out.bytes_read = e.flow.total.bytes_read;
  out.read_done = e.flow.read_done;
  out.held = e.flow.request_held;
  // The blocks were sent a millisecond before the test began; a timestamp
  // read from anywhere else puts a sample decades or a day off.
  out.times_sent_read = e.flow.total.delay_max < 60 && e.flow.total.rtt_max < 60;
  const auto answered =
      static_cast<size_t>(std::min<uint64_t>(e.flow.total.bytes_written, received.size()));
  out.answers.assign(received.end() - static_cast<std::ptrdiff_t>(answered), received.end());
  return out;
}

// Cuts the stream into chunks of the given sizes, the rest in one more.
std::vector<bytes> cut(const bytes& stream, std::initializer_list<size_t> sizes) {
  std::vector<bytes> chunks;
  size_t at = 0;
  for (const size_t size : sizes) {
    const size_t end = std::min(stream.size(), at + size);
    chunks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
  }
  chunks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end());
  return chunks;
}

// A flow that reads into its worker's shared scratch, or drops the bodies
// of its blocks unread, or both, takes every block exactly as one reading
// each whole block into its own buffer: blocks split in the header or the
// body, several to a call, a backlog larger than a call, and requests held
// while responses pile up with more blocks read behind them. (A socket pair
// copies dropped bodies all the same; what is tested here is the
// bookkeeping.)
TEST_F(BlockEngine, ReadingIntoSharedScratchOrDroppingBodiesTakesTheSameBlocks) {
  const timestamp sent = clock_plus(-0.001);
  const bytes mixed =
      concatenate({make_block(100, 40, sent), make_block(40, 0, sent), make_block(1000, 60, sent),
                   make_block(300, -1, sent), make_block(60, 100, sent), make_block(999, 0, sent)});
  bytes held_requests;
  for (int i = 0; i < static_cast<int>(owed_response_capacity) + 20; ++i) {
    timestamp t = sent;
    t.nanoseconds = i;
    held_requests = concatenate({held_requests, make_block(40, i % 2 == 0 ? 40 : 60, t)});
  }
  struct reading_case {
    std::string text;
    std::vector<bytes> chunks;
    bool full_socket;
  };
  std::vector<reading_case> cases = {
      {"several blocks and a partial one to a chunk", cut(mixed, {77, 77, 500, 33, 900, 1}), false},
      {"a body split twice", cut(mixed, {120, 20, 1100}), false},
      {"a backlog larger than a call", {repeated_block(40, sent, 2000)}, false},
      {"requests held with blocks behind them", {held_requests}, true},
  };
  for (size_t split = 1; split < minimum_block_size; split += 3) {
    cases.push_back({"a header split at byte " + std::to_string(split),
                     cut(mixed, {split, 100 - split, 40 + split}), false});
    cases.push_back({"a 40-byte block split at byte " + std::to_string(split),
                     cut(mixed, {100 + split}), false});
  }
  block_buffer scratch(static_cast<unsigned char*>(std::calloc(read_buffer_floor, 1)));
  struct reader {
    std::string text;
    block_buffer* scratch;
    int32_t body_drop_floor;
  };
  // Floors of 40 and 100 drop every body, or those of some blocks of the
  // stream and not of others.
  const reader readers[] = {
      {"shared scratch", &scratch, INT32_MAX},
      {"every body dropped", nullptr, minimum_block_size},
      {"every body dropped, shared scratch", &scratch, minimum_block_size},
      {"bodies of blocks from 100 bytes dropped", nullptr, 100},
      {"bodies of blocks from 100 bytes dropped, shared scratch", &scratch, 100},
  };
  for (const reading_case& c : cases) {
    const reading_outcome own = read_in_chunks(c.chunks, c.full_socket, nullptr, INT32_MAX);
    EXPECT_GT(own.requests_read + own.responses_read, 1u) << c.text;
    EXPECT_EQ(own.read_done, 0) << c.text;
    EXPECT_FALSE(own.held) << c.text;
    EXPECT_TRUE(own.times_sent_read) << c.text;
    for (const reader& r : readers) {
      const reading_outcome other =
          read_in_chunks(c.chunks, c.full_socket, r.scratch, r.body_drop_floor);
      EXPECT_TRUE(other == own) << c.text << ", " << r.text << ": " << other.requests_read << "/"
                                << own.requests_read << " requests, " << other.answers.size() << "/"
                                << own.answers.size() << " bytes of responses";
    }
  }
}

// The bytes waiting in a socket's receive queue.
int pending_bytes(int socket) {
  int count = 0;
  EXPECT_EQ(ioctl(socket, FIONREAD, &count), 0);
  return count;
}

// Has the flow read one block of size bytes, on its own, so that its next
// block's first receive call asks for that many bytes. It was sent 1 ms ago.
void read_block_of(engine_flow& e, int32_t size) {
  e.send_to_flow(make_block(size, 0, clock_plus(-0.001)));
  ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  ASSERT_EQ(e.flow.read_done, 0);
  ASSERT_EQ(e.flow.read_block_size, size);
}

// A block split anywhere in its header, after a block of the same size, a
// longer or a shorter one, is taken once its last byte is in: never
// earlier, counted once, answered with its own timestamp.
TEST_F(BlockEngine, BlockSplitInItsHeaderIsTakenWhenWhole) {
  for (const int32_t before : {0, 40, 100, 300}) {
    for (int32_t split = 1; split < minimum_block_size; ++split) {
      engine_flow e;
      if (before > 0) {
        ASSERT_NO_FATAL_FAILURE(read_block_of(e, before));
      }
      const uint64_t counted = e.flow.total.bytes_read;
      const bytes block = make_block(100, 40, clock_plus(-0.001));
      e.send_to_flow(bytes(block.begin(), block.begin() + split));
      ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on) << before << "/" << split;
      EXPECT_EQ(e.flow.read_done, split) << before << "/" << split;
      EXPECT_EQ(e.flow.total.bytes_read, counted + static_cast<uint64_t>(split));
      EXPECT_EQ(e.flow.total.request_blocks_read, before > 0 ? 1u : 0u);
      EXPECT_TRUE(e.take_from_flow().empty()) << before << "/" << split;

      e.send_to_flow(bytes(block.begin() + split, block.end()));
      ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on) << before << "/" << split;
      EXPECT_EQ(e.flow.read_done, 0) << before << "/" << split;
      EXPECT_EQ(e.flow.total.bytes_read, counted + 100) << before << "/" << split;
      EXPECT_EQ(e.flow.total.request_blocks_read, before > 0 ? 2u : 1u);
      EXPECT_GE(e.flow.total.delay_max, 0.001) << before << "/" << split;
      const bytes response = e.take_from_flow();
      ASSERT_EQ(response.size(), 40u) << before << "/" << split;
      EXPECT_TRUE(std::equal(&response[8], &response[40], &block[8])) << before << "/" << split;
    }
  }
}

// A stream of blocks of changing sizes that arrives in pieces cut anywhere
// is read whole, however the receive calls fall on it: every block counted
// once and answered in order with its own timestamp, also where a block
// no longer fits behind the ones before it in read_buffer.
TEST_F(BlockEngine, StreamCutAnywhereIsReadBlockByBlock) {
  const int32_t sizes[] = {40, 1000, 333, 999, 41, 700, 1000, 1000, 64};
  constexpr int block_count = 300;
  std::vector<bytes> blocks;
  bytes stream;
  for (int i = 0; i < block_count; ++i) {
    blocks.push_back(make_block(sizes[i % std::size(sizes)], 40, clock_plus(-1e-6 * (i + 1))));
    stream.insert(stream.end(), blocks.back().begin(), blocks.back().end());
  }
  for (const bool pushy : {false, true}) {
    engine_flow e;
    e.flow.settings.pushy = pushy;
    bytes responses;
    uint32_t piece = 1;
    for (size_t at = 0; at < stream.size();) {
      piece = piece * 1103515245u + 12345u;  // the same cuts in every run
      const size_t length = std::min<size_t>(1 + piece % 2500, stream.size() - at);
      e.send_to_flow(bytes(stream.begin() + static_cast<ptrdiff_t>(at),
                           stream.begin() + static_cast<ptrdiff_t>(at + length)));
      at += length;
      for (int call = 0; call < 100 && pending_bytes(e.flow.test_socket.get()) > 0; ++call) {
        ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on) << pushy << " at " << at;
      }
      const bytes answered = e.take_from_flow();
      responses.insert(responses.end(), answered.begin(), answered.end());
    }
    EXPECT_EQ(e.flow.total.bytes_read, stream.size()) << pushy;
    EXPECT_EQ(e.flow.total.request_blocks_read, static_cast<uint32_t>(block_count)) << pushy;
    EXPECT_EQ(e.flow.read_done, 0) << pushy;
    ASSERT_EQ(responses.size(), 40u * block_count) << pushy;
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_TRUE(std::equal(&responses[40 * i + 8], &responses[40 * i + 40], &blocks[i][8]))
          << pushy << ", block " << i;
    }
  }
}

// A header that comes in three pieces, the sizes themselves split, is
// checked once: an illegal size is warned about once, however many calls
// the block takes, and the block is read as the previous size.
TEST_F(BlockEngine, HeaderSplitOverThreeCallsIsCheckedOnce) {
  engine_flow e;
  ASSERT_NO_FATAL_FAILURE(read_block_of(e, 100));
  bytes block = make_block(100, 1001, clock_plus(0));
  put_be32(block, block_size_offset, 1001);
  const std::string log = captured_output(STDERR_FILENO, [&] {
    for (const auto& [from, to] : {std::pair{0, 3}, std::pair{3, 20}, std::pair{20, 70}}) {
      e.send_to_flow(bytes(block.begin() + from, block.begin() + to));
      ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on) << to;
      EXPECT_EQ(e.flow.read_done, to);
      EXPECT_EQ(e.flow.total.request_blocks_read, 1u) << to;
    }
    e.send_to_flow(bytes(block.begin() + 70, block.end()));
    ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  });
  EXPECT_EQ(occurrences(log, "flow 7 parsed illegal cbs 1001, ignoring (max: 1000)"), 1u) << log;
  EXPECT_EQ(occurrences(log, "flow 7 parsed illegal qbs 1001, ignoring (max: 1000)"), 1u) << log;
  EXPECT_EQ(e.flow.total.request_blocks_read, 2u);
  EXPECT_EQ(e.flow.read_done, 0);
  EXPECT_TRUE(e.take_from_flow().empty());
}

// A size larger than the buffer is ignored: the block is read as the size
// before it, the buffer is never written past its end, and the stream
// stays in step for the block after it.
TEST_F(BlockEngine, BlockLargerThanBufferIsReadAsPreviousSize) {
  for (const int32_t announced : {1001, 5000, 0x7fffffff}) {
    engine_flow e;
    ASSERT_NO_FATAL_FAILURE(read_block_of(e, 1000));
    bytes oversized = make_block(1000, 0, clock_plus(0));
    put_be32(oversized, block_size_offset, announced);
    e.send_to_flow(concatenate({oversized, make_block(1000, 40, clock_plus(0))}));
    const std::string log = captured_output(STDERR_FILENO, [&] {
      ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on) << announced;
      ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on) << announced;
    });
    const std::string warning =
        "flow 7 parsed illegal cbs " + std::to_string(announced) + ", ignoring (max: 1000)";
    EXPECT_EQ(occurrences(log, warning), 1u) << log;
    EXPECT_EQ(e.flow.total.request_blocks_read, 3u) << announced;
    EXPECT_EQ(e.flow.total.bytes_read, 3000u) << announced;
    EXPECT_EQ(e.flow.read_done, 0) << announced;
    EXPECT_EQ(e.take_from_flow().size(), 40u) << announced;
  }
}

// Two blocks in one segment. Of a steady size, one call reads and takes
// both. A shorter block after a longer one leaves the
// next in read_buffer: a whole one is taken in the same call, measured
// with its own timestamp and answered in order; a partial one waits for
// its rest.
TEST_F(BlockEngine, TwoBlocksInOneSegment) {
  {
    engine_flow e;
    ASSERT_NO_FATAL_FAILURE(read_block_of(e, 100));
    const timestamp now = clock_plus(0);
    e.send_to_flow(concatenate({make_block(100, 0, now), make_block(100, 0, now)}));
    ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
    EXPECT_EQ(e.flow.total.request_blocks_read, 3u);
    EXPECT_EQ(pending_bytes(e.flow.test_socket.get()), 0);
    EXPECT_EQ(e.flow.total.bytes_read, 300u);
    EXPECT_EQ(e.flow.read_done, 0);
  }
  engine_flow e;
  ASSERT_NO_FATAL_FAILURE(read_block_of(e, 300));
  const bytes first = make_block(100, 40, clock_plus(-0.5));
  const bytes second = make_block(60, 50, clock_plus(-0.001));
  const bytes third = make_block(100, 0, clock_plus(0));
  e.send_to_flow(concatenate({first, second, bytes(third.begin(), third.begin() + 30)}));
  ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  for (const flow_statistics* s : {&e.flow.interval, &e.flow.total}) {
    EXPECT_EQ(s->request_blocks_read, 3u);
    EXPECT_EQ(s->bytes_read, 490u);
    EXPECT_GE(s->delay_max, 0.5);
    EXPECT_LT(s->delay_min, 0.5);
    EXPECT_GE(s->delay_min, 0.001);
    EXPECT_GE(s->iat_min, 0);
    EXPECT_GE(s->iat_max, s->iat_min);
  }
  EXPECT_EQ(e.flow.read_done, 30);
  const bytes responses = e.take_from_flow();
  ASSERT_EQ(responses.size(), 90u);
  EXPECT_EQ(get_be32(responses, 0), 40);
  EXPECT_TRUE(std::equal(&responses[8], &responses[24], &first[8]));
  EXPECT_EQ(get_be32(responses, 40), 50);
  EXPECT_TRUE(std::equal(&responses[48], &responses[64], &second[8]));

  const timestamp before_rest = e.flow.last_read_end;
  e.send_to_flow(bytes(third.begin() + 30, third.end()));
  ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  EXPECT_EQ(e.flow.total.request_blocks_read, 4u);
  EXPECT_EQ(e.flow.total.bytes_read, 560u);
  EXPECT_EQ(e.flow.read_done, 0);
  EXPECT_TRUE(time_later(e.flow.last_read_end, before_rest));
}

// A response read in the same call as a request after it: its round-trip
// time is measured and its request settled; the request is still taken.
TEST_F(BlockEngine, ResponseBlockInOneCallWithRequest) {
  engine_flow e;
  ASSERT_NO_FATAL_FAILURE(read_block_of(e, 300));
  e.flow.settings.response_size = {distribution_constant, 40, 0};
  e.flow.settings.pushy = 1;
  ASSERT_EQ(flow_write_blocks(e.flow), block_flow_goes_on);
  ASSERT_FALSE(flow_requests_allowed(e.flow));
  const bytes requests = e.take_from_flow();
  bytes response(requests.end() - 40, requests.end());
  put_be32(response, requested_size_offset, -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  e.send_to_flow(concatenate({response, make_block(100, 0, clock_plus(0))}));
  e.flow.settings.pushy = 0;
  ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  for (const flow_statistics* s : {&e.flow.interval, &e.flow.total}) {
    EXPECT_EQ(s->response_blocks_read, 1u);
    EXPECT_EQ(s->request_blocks_read, 2u);
    EXPECT_GE(s->rtt_min, 0.02);
    EXPECT_LT(s->rtt_min, 10.0);
  }
  EXPECT_TRUE(flow_requests_allowed(e.flow));
  EXPECT_EQ(e.flow.read_done, 0);
}

// Requests that a shorter block's receive call brought into read_buffer,
// more than the owed responses hold, stop at the first that does not fit;
// no byte in the socket would wake the worker for them, so flow_read_waiting
// tells it once a response has gone out.
TEST_F(BlockEngine, HeldRequestAmongBufferedBlocksIsReadOnceReleased) {
  constexpr int32_t maximum = 20000;
  constexpr int count = static_cast<int>(owed_response_capacity) + 40;
  constexpr int held = static_cast<int>(owed_response_capacity) + 1;
  engine_flow e(maximum);
  e.flow.connected = true;
  ASSERT_NO_FATAL_FAILURE(read_block_of(e, maximum));
  fill_flow_socket(e);
  bytes requests;
  for (int i = 0; i < count; ++i) {
    requests = concatenate({requests, make_block(40, 40, clock_plus(0))});
  }
  e.send_to_flow(requests);
  ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  EXPECT_EQ(pending_bytes(e.flow.test_socket.get()), 0);
  EXPECT_TRUE(e.flow.request_held);
  EXPECT_EQ(e.flow.total.request_blocks_read, static_cast<uint32_t>(1 + held));
  EXPECT_FALSE(flow_read_waiting(e.flow));

  for (int round = 0; round < 10000 && e.flow.request_held; ++round) {
    e.take_from_flow();
    ASSERT_EQ(flow_write_pending(e.flow), block_flow_goes_on);
  }
  ASSERT_FALSE(e.flow.request_held);
  EXPECT_TRUE(flow_read_waiting(e.flow));
  ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  EXPECT_EQ(e.flow.total.request_blocks_read, static_cast<uint32_t>(1 + count));
  EXPECT_EQ(e.flow.read_done, 0);
  EXPECT_FALSE(flow_read_waiting(e.flow));
  EXPECT_EQ(e.flow.total.bytes_read, static_cast<uint64_t>(maximum + 40 * count));
}

TEST_F(BlockEngine, FailedResponseStopsReading) {
  engine_flow e;
  e.send_to_flow(make_block(40, 40, clock_plus(0)));
  ASSERT_EQ(shutdown(e.peer.get(), SHUT_RD), 0);
  const std::string log = captured_output(
      STDERR_FILENO, [&] { EXPECT_EQ(flow_read_blocks(e.flow), block_flow_goes_on); });
  EXPECT_NE(log.find("premature end of test: Broken pipe, abort flow"), std::string::npos) << log;
  EXPECT_TRUE(e.flow.read_finished);
  EXPECT_EQ(e.flow.total.response_blocks_written, 0u);
}

// A connected pair of TCP sockets on the loopback interface.
void tcp_pair(unique_fd& client, unique_fd& server) {
  unique_fd listener(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  client.reset(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  server.reset(accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(server.valid());
  set_non_blocking(client.get());
  set_non_blocking(server.get());
}

// Over TCP on Linux the bodies of blocks from body_drop_block_floor bytes on
// are dropped in the kernel once a block of that size was read (before, the
// first receive call reckons with small blocks): nothing of them reaches
// read_buffer past each block's first 40 bytes, while every block is taken
// and every byte counted. A smaller block behind them is read into
// read_buffer as before.
TEST_F(BlockEngine, BodiesOfLargeBlocksAreDroppedUnread) {
#ifndef __linux__
  GTEST_SKIP() << "bodies are dropped unread on Linux only";
#endif
  constexpr int32_t large = body_drop_block_floor;
  constexpr uint32_t count = 5;
  unique_fd client;
  unique_fd server;
  ASSERT_NO_FATAL_FAILURE(tcp_pair(client, server));
  engine_flow e(client.release(), server.release(), 2 * large);
  ASSERT_NO_FATAL_FAILURE(read_block_of(e, large));
  std::memset(e.flow.read_buffer.get(), 0xee, static_cast<size_t>(e.flow.read_capacity));
  const timestamp sent = clock_plus(-0.001);
  bytes stream = repeated_block(large, sent, count);
  for (size_t i = 0; i < stream.size(); ++i) {
    if (i % large >= static_cast<size_t>(minimum_block_size)) stream[i] = 0x55;
  }
  e.send_to_flow(stream);
  for (int call = 0; call < 1000 && e.flow.total.request_blocks_read < 1 + count; ++call) {
    ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  }
  EXPECT_EQ(e.flow.total.request_blocks_read, 1 + count);
  EXPECT_EQ(e.flow.total.bytes_read, static_cast<uint64_t>(1 + count) * large);
  EXPECT_EQ(e.flow.read_done, 0);
  const unsigned char* buffer = e.flow.read_buffer.get();
  EXPECT_EQ(std::count(buffer + minimum_block_size, buffer + e.flow.read_capacity, 0x55), 0);
  EXPECT_EQ(get_be32(bytes(buffer, buffer + minimum_block_size), block_size_offset), large);

  e.send_to_flow(make_block(large - 1, 0, sent));
  for (int call = 0; call < 1000 && e.flow.total.request_blocks_read == 1 + count; ++call) {
    ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  }
  EXPECT_EQ(e.flow.total.request_blocks_read, 2 + count);
  EXPECT_EQ(std::count(buffer + minimum_block_size, buffer + large - 1, 0), large - 1 - 40);
}

TEST_F(BlockEngine, CorkHookSendsCompleteBlockAtOnce) {
  unique_fd client;
  unique_fd server;
  ASSERT_NO_FATAL_FAILURE(tcp_pair(client, server));
  const int on = 1;
  ASSERT_EQ(setsockopt(client.get(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
  engine_flow e(client.release(), server.release(), 1000);
  e.flow.settings.cork = 1;
  e.flow.settings.request_size = {distribution_constant, 100, 0};
  ASSERT_EQ(flow_write_blocks(e.flow), block_flow_goes_on);
  // A corked partial segment would wait for the cork's 200 ms timer.
  pollfd entry{e.peer.get(), POLLIN, 0};
  EXPECT_EQ(poll(&entry, 1, 150), 1);
  EXPECT_EQ(e.take_from_flow().size(), 100u);
  int corked = 0;
  socklen_t length = sizeof corked;
  ASSERT_EQ(getsockopt(e.flow.test_socket.get(), IPPROTO_TCP, TCP_CORK, &corked, &length), 0);
  EXPECT_EQ(corked, 1);
}

// An endpoint with TCP_CORK that answers requests sends each complete
// response at once, not at the cork's timer.
TEST_F(BlockEngine, CorkHookSendsCompleteResponseAtOnce) {
  unique_fd client;
  unique_fd server;
  ASSERT_NO_FATAL_FAILURE(tcp_pair(client, server));
  const int on = 1;
  ASSERT_EQ(setsockopt(client.get(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
  engine_flow e(client.release(), server.release(), 1000);
  e.flow.settings.cork = 1;
  e.send_to_flow(make_block(40, 100, clock_plus(0)));
  pollfd incoming{e.flow.test_socket.get(), POLLIN, 0};
  ASSERT_EQ(poll(&incoming, 1, 1000), 1);
  ASSERT_EQ(flow_read_blocks(e.flow), block_flow_goes_on);
  EXPECT_EQ(e.flow.total.response_blocks_written, 1u);
  pollfd entry{e.peer.get(), POLLIN, 0};
  EXPECT_EQ(poll(&entry, 1, 150), 1);
  EXPECT_EQ(e.take_from_flow().size(), 100u);
}

}  // namespace
}  // namespace tarnstock
