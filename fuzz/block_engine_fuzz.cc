// Fuzzes the daemon's block reader (flow_read_blocks) on one end of a
// socketpair: the input is the byte stream a peer sends on the test
// connection, delivered in chunks, then the peer's half-close. The first
// four bytes set up the flow:
//   byte 0: bit 1 shutdown, bit 2 reading already finished
//   bytes 1-2: maximum block size, 40 to 4096 (big-endian, folded)
//   byte 3: chunk size minus 1
// The stream is read without and with pushy, each time with the bodies of
// blocks read and with every body dropped unread. Checks the reader's state
// after every call, that every byte received is counted, that the responses
// it writes are whole blocks with the response marker, that the half-close
// ends the flow, and that neither pushy nor dropping bodies changes where
// the blocks begin and end, only how much one call reads.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "daemon/block_engine.h"
#include "daemon/block_memory.h"
#include "daemon/test_flow.h"
#include "fuzz/fuzz_support.h"

namespace tarnstock {
namespace {

constexpr int32_t largest_block_size = 4096;
// Bytes of an input read as the stream; the rest is ignored. Longer streams
// reach nothing new, and a one-byte chunk costs calls per byte.
constexpr size_t longest_input = 4 + 1024;

int32_t be32(const unsigned char* at) {
  return static_cast<int32_t>((uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) |
                              (uint32_t{at[2]} << 8) | uint32_t{at[3]});
}

// The peer's end of the connection: what it sent and what it got back.
struct peer_end {
  unique_fd socket;
  size_t sent = 0;
  std::vector<unsigned char> received;

  void send_all(const uint8_t* bytes, size_t count) {
    const ssize_t done = ::send(socket.get(), bytes, count, MSG_NOSIGNAL);
    fuzz_require(done == static_cast<ssize_t>(count), "the peer's chunk fits the socket");
    sent += count;
  }

  void drain() {
    unsigned char chunk[65536];
    for (int reads = 0; reads < 1000; ++reads) {
      const ssize_t got = ::recv(socket.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (got <= 0) return;
      received.insert(received.end(), chunk, chunk + got);
    }
  }
};

size_t pending_bytes(int socket) {
  int count = 0;
  fuzz_require(ioctl(socket, FIONREAD, &count) == 0, "FIONREAD works on the socketpair");
  return static_cast<size_t>(count);
}

void check_reader(const test_flow& flow, const peer_end& peer) {
  const int32_t maximum = flow.settings.maximum_block_size;
  fuzz_require(flow.read_block_size >= minimum_block_size && flow.read_block_size <= maximum,
               "the block being read fits the buffer");
  fuzz_require(flow.read_done >= 0 && flow.read_offset + flow.read_done <= flow.read_capacity,
               "the bytes read fit the buffer");
  fuzz_require(flow.total.bytes_read == peer.sent - pending_bytes(flow.test_socket.get()),
               "every byte taken is counted");
  fuzz_require(flow.total.bytes_written == peer.received.size(), "every byte written arrives");
  fuzz_require(flow.interval.bytes_read == flow.total.bytes_read, "both statistics count alike");
}

// The responses as the peer received them: whole blocks, each with the
// response marker, as many as the flow counted.
void check_responses(const test_flow& flow, const peer_end& peer) {
  const std::vector<unsigned char>& bytes = peer.received;
  size_t at = 0;
  uint32_t blocks = 0;
  while (at < bytes.size()) {
    fuzz_require(bytes.size() - at >= block_header_size, "a response header arrives whole");
    const int32_t size = be32(&bytes[at + block_size_offset]);
    fuzz_require(size >= minimum_block_size && size <= flow.settings.maximum_block_size,
                 "a response has a legal size");
    fuzz_require(be32(&bytes[at + requested_size_offset]) == response_marker,
                 "a response carries the response marker");
    fuzz_require(bytes.size() - at >= static_cast<size_t>(size), "a response arrives whole");
    at += static_cast<size_t>(size);
    ++blocks;
  }
  fuzz_require(blocks == flow.total.response_blocks_written, "every response is counted");
}

// What one reading of the stream found: where the blocks begin and end.
// Within one call a block with an illegal response size takes the one of the
// block before it, so with pushy, which reads many blocks in one call, the
// same stream may be answered and classified differently; the block
// boundaries are the same.
struct stream_outcome {
  uint32_t blocks_read = 0;  // requests and responses
  uint64_t bytes_read = 0;

  bool operator==(const stream_outcome&) const = default;
};

stream_outcome read_stream(const uint8_t* data, size_t size, bool pushy, bool drop_bodies) {
  test_flow flow;
  flow_init(flow, endpoint_destination);
  flow.id = 1;
  flow.state = state_accepted;
  flow.connected = true;
  flow.settings.pushy = pushy ? 1 : 0;
  flow.settings.shutdown = (data[0] >> 1) & 1;
  flow.read_finished = ((data[0] >> 2) & 1) != 0;
  const int32_t maximum = minimum_block_size + ((data[1] << 8) | data[2]) %
                                                   (largest_block_size - minimum_block_size + 1);
  flow.settings.maximum_block_size = maximum;
  if (drop_bodies) flow.body_drop_floor = minimum_block_size;
  const size_t chunk_size = size_t{data[3]} + 1;
  flow.read_capacity = read_buffer_size(maximum);
  flow.read_buffer.reset(
      static_cast<unsigned char*>(std::calloc(static_cast<size_t>(flow.read_capacity), 1)));
  flow.write_buffer.reset(
      static_cast<unsigned char*>(std::calloc(static_cast<size_t>(maximum), 1)));
  fuzz_require(flow.read_buffer != nullptr && flow.write_buffer != nullptr, "block buffers");

  int ends[2];
  fuzz_require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) == 0, "a socketpair");
  flow.test_socket.reset(ends[0]);
  peer_end peer;
  peer.socket.reset(ends[1]);

  bool ended = false;
  for (size_t at = 4; at < size && !ended;) {
    const size_t count = std::min(chunk_size, size - at);
    peer.send_all(data + at, count);
    at += count;
    // Each call takes at least one pending byte, so this many calls empty
    // the socket unless the flow ends first.
    for (size_t calls = 0; calls <= count && pending_bytes(flow.test_socket.get()) > 0; ++calls) {
      ended = flow_read_blocks(flow) == block_flow_ends;
      peer.drain();
      check_reader(flow, peer);
      if (ended) break;
    }
    if (!ended) {
      fuzz_require(pending_bytes(flow.test_socket.get()) == 0, "the reader keeps up");
    }
  }
  if (!ended) {
    fuzz_require(::shutdown(peer.socket.get(), SHUT_WR) == 0, "the peer half-closes");
    for (int calls = 0; calls < 2 && !ended; ++calls) {
      ended = flow_read_blocks(flow) == block_flow_ends;
    }
    fuzz_require(ended, "the half-close ends the flow");
    fuzz_require(flow.read_finished, "a flow that saw the end has finished reading");
  }
  peer.drain();
  check_reader(flow, peer);
  check_responses(flow, peer);

  return stream_outcome{flow.total.request_blocks_read + flow.total.response_blocks_read,
                        flow.total.bytes_read};
}

}  // namespace
}  // namespace tarnstock

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnstock;
  if (size < 4) return 0;
  size = std::min(size, longest_input);
  const stream_outcome one_at_a_time = read_stream(data, size, false, false);
  fuzz_require(read_stream(data, size, true, false) == one_at_a_time,
               "pushy reads the same blocks");
  fuzz_require(read_stream(data, size, false, true) == one_at_a_time,
               "dropping bodies reads the same blocks");
  fuzz_require(read_stream(data, size, true, true) == one_at_a_time,
               "pushy dropping bodies reads the same blocks");
  return 0;
}
