/*
 * Calls the flow setup functions directly and checks both what they write back into the
 * rpc_request and the flow they append to one file-wide list. Connections are real ones over
 * loopback, so a test adds a destination first and passes the port it reports to a source or a
 * plain client. The list, the memory limit and the process's descriptor limit outlive a single
 * test, and the fixtures put them back afterwards. A derived fixture repeats adding and accepting
 * with the low descriptor numbers used up.
 */
#include "daemon/flow_setup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon/daemon_settings.h"
#include "daemon/worker.h"

namespace tarnstock {
namespace {

// Builds the expected message with strerror, so that comparisons follow the C library's wording
// for the error.
std::string with_reason(const char* text, int error) {
  return std::string(text) + ": " + std::strerror(error);
}

// Takes the port in host byte order. Port 0 in a bind lets the kernel choose a free one.
sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Reads the bound port back from the kernel, in host byte order; after a bind to port 0 this is
// how the chosen number is learned.
int local_port(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  EXPECT_EQ(getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
  return ntohs(address.sin_port);
}

// A blocking connect from a plain socket; 0 or the errno of the failure.
int connect_plain(const unique_fd& client, int port) {
  const sockaddr_in address = loopback_address(port);
  if (connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return 0;
  }
  return errno;
}

// The descriptor number the next open would get.
int lowest_free_descriptor() {
  // The probe closes on return and frees the number again, so the result serves for comparison and
  // must not be used as a descriptor.
  const unique_fd probe(open("/dev/null", O_RDONLY));
  return probe.get();
}

// A worker's flow list, emptied after every test.
flow_list flows;

class FlowSetup : public ::testing::Test {
 protected:
  // Also runs after a failed assertion, so neither leftover flows nor a lowered memory limit reach
  // the next test.
  void TearDown() override {
    flows.clear();
    daemon_config.memory_limit = default_memory_limit;
  }

  // Static, with the list filled in, so that its address fits the plain function pointers in the
  // case tables below.
  static void flow_add_destination(rpc_request& request) {
    tarnstock::flow_add_destination(request, flows);
  }
  static void flow_add_source(rpc_request& request) { tarnstock::flow_add_source(request, flows); }

  static rpc_request destination_request() {
    rpc_request request;
    std::strcpy(request.settings.bind_address, "127.0.0.1");
    request.settings.flow_id = 3;
    request.settings.maximum_block_size = 1024;
    return request;
  }

  static rpc_request source_request(int port) {
    rpc_request request = destination_request();
    // Undoes the bind address that destination_request has just filled in.
    request.settings.bind_address[0] = '\0';
    std::strcpy(request.target.destination_address, "127.0.0.1");
    request.target.destination_port = port;
    return request;
  }

  // Tests keep this reference while they add further flows, so it relies on the list not moving
  // its flows as it grows.
  static test_flow& last_flow() { return flows.back(); }

  // Adds a destination that must succeed and returns its flow.
  static test_flow& add_destination(rpc_request& request) {
    flow_add_destination(request);
    // The message, and with it the dereference, is evaluated only on failure, which is when error
    // holds a text.
    EXPECT_FALSE(request.error) << *request.error;
    return last_flow();
  }

  static void fill_with_dummies(int count) {
    for (int i = 0; i < count; ++i) {
      auto dummy = std::make_unique<test_flow>();
      flows.push_back(dummy);
    }
  }

  // Waits (at most a second) for the destination's connection, then accepts.
  static int accept_when_ready(test_flow& destination) {
    // A listening socket polls readable once a connection waits. flow_accept returns 0 with
    // nothing to accept as well, so without this wait a 0 would not prove that a connection was
    // taken.
    pollfd ready = {destination.listen_socket.get(), POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 1000), 1);
    return flow_accept(destination);
  }
};

TEST_F(FlowSetup, DestinationListensOnThePortItReports) {
  rpc_request request = destination_request();
  // The kernel may grant more than was asked; Linux doubles a size set with SO_RCVBUF. The reply
  // is therefore checked against a lower bound.
  request.settings.requested_read_buffer_size = 100000;
  test_flow& flow = add_destination(request);

  EXPECT_EQ(flows.size(), 1u);
  EXPECT_EQ(flow.state, state_listening);
  EXPECT_EQ(flow.endpoint, endpoint_destination);
  EXPECT_EQ(flow.id, 3);
  EXPECT_EQ(request.flow_id, 3);
  EXPECT_FALSE(flow.test_socket.valid());
  EXPECT_EQ(request.listen_data_port, local_port(flow.listen_socket.get()));
  EXPECT_EQ(request.listen_data_port, socket_port(flow.listen_socket.get()));
  EXPECT_GT(request.real_listen_send_buffer_size, 0);
  EXPECT_GE(request.real_listen_read_buffer_size, 100000);

  // Nothing to accept yet: the flow keeps listening.
  EXPECT_EQ(flow_accept(flow), 0);
  EXPECT_EQ(flow.state, state_listening);
  EXPECT_TRUE(flow.listen_socket.valid());

  const unique_fd client(socket(AF_INET, SOCK_STREAM, 0));
  // The kernel completes the handshake for a listening socket by itself, so this blocking connect
  // returns although nobody calls accept.
  EXPECT_EQ(connect_plain(client, request.listen_data_port), 0);
}

TEST_F(FlowSetup, SourceConnectsAndDestinationAcceptsIt) {
  rpc_request destination_req = destination_request();
  // Set on the destination alone, so the TCP_NODELAY found on the accepted socket below must come
  // from the destination's settings.
  destination_req.settings.nonagle = 1;
  test_flow& destination = add_destination(destination_req);

  rpc_request source_req = source_request(destination_req.listen_data_port);
  // Connects at once within this same thread, which works because the destination is already
  // listening.
  flow_add_source(source_req);
  ASSERT_FALSE(source_req.error) << *source_req.error;
  ASSERT_EQ(flows.size(), 2u);
  test_flow& source = last_flow();
  EXPECT_EQ(source.state, state_source);
  EXPECT_EQ(source.endpoint, endpoint_source);
  EXPECT_TRUE(source.connected);
  EXPECT_EQ(source_req.flow_id, 3);
  EXPECT_GT(source_req.real_send_buffer_size, 0);
  EXPECT_GT(source_req.real_read_buffer_size, 0);

  ASSERT_EQ(accept_when_ready(destination), 0) << destination.error;
  EXPECT_EQ(destination.state, state_accepted);
  EXPECT_TRUE(destination.connected);
  // A destination serves one connection: accepting it closes the listening socket.
  EXPECT_FALSE(destination.listen_socket.valid());
  ASSERT_TRUE(destination.test_socket.valid());

  // The accepted connection is the source's, with the destination's options.
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  ASSERT_EQ(getpeername(destination.test_socket.get(), reinterpret_cast<sockaddr*>(&peer), &length),
            0);
  EXPECT_EQ(ntohs(peer.sin_port), local_port(source.test_socket.get()));
  int32_t nodelay = 0;
  // The length is both input and output, and getpeername has left the address size in it, so it
  // must be set again for the int.
  length = sizeof nodelay;
  getsockopt(destination.test_socket.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &length);
  EXPECT_EQ(nodelay, 1);
  // On Linux an accepted socket does not inherit O_NONBLOCK from the listening one, so it has to
  // be set on this socket itself.
  EXPECT_NE(fcntl(destination.test_socket.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(FlowSetup, SecondConnectionAfterAcceptIsRefused) {
  rpc_request request = destination_request();
  test_flow& flow = add_destination(request);
  const unique_fd first(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(connect_plain(first, request.listen_data_port), 0);
  ASSERT_EQ(accept_when_ready(flow), 0) << flow.error;

  const unique_fd second(socket(AF_INET, SOCK_STREAM, 0));
  // The first accept closed the listening socket, so the kernel refuses the port at once.
  EXPECT_EQ(connect_plain(second, request.listen_data_port), ECONNREFUSED);
}

TEST_F(FlowSetup, LateConnectSourceNeedsNoListener) {
  // A bound socket that does not listen holds a port nobody accepts on.
  const unique_fd holder(socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in any_port = loopback_address(0);
  // Staying bound keeps the port from going to another process during the test, and without listen
  // a connect to it would be refused.
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<const sockaddr*>(&any_port), sizeof any_port), 0);
  const int port = local_port(holder.get());

  rpc_request request = source_request(port);
  // Without this the add would connect at once and fail on the refused port.
  request.target.late_connect = 1;
  flow_add_source(request);
  ASSERT_FALSE(request.error) << *request.error;
  ASSERT_EQ(flows.size(), 1u);
  const test_flow& flow = last_flow();
  EXPECT_FALSE(flow.connected);
  EXPECT_TRUE(flow.test_socket.valid());
  const auto& peer = reinterpret_cast<const sockaddr_in&>(flow.peer_address);
  // The resolved address must already be stored, since the connection is yet to be made from it.
  EXPECT_EQ(flow.peer_address_length, sizeof(sockaddr_in));
  EXPECT_EQ(ntohs(peer.sin_port), port);
}

TEST_F(FlowSetup, ConnectFailureSetsTheFlowError) {
  // Built by hand and kept off the list, so flow_connect is tested apart from the add functions.
  test_flow flow;
  flow_init(flow, endpoint_source);
  flow.id = 9;
  flow.test_socket.reset(socket(AF_INET, SOCK_STREAM, 0));
  // An address of length 0 is refused at once.
  EXPECT_EQ(flow_connect(flow), -1);
  EXPECT_FALSE(flow.connected);
  EXPECT_EQ(flow.error, with_reason("connect() failed", EINVAL));
}

TEST_F(FlowSetup, SourceReportsTheAlgorithmInEffect) {
  std::ifstream system_setting("/proc/sys/net/ipv4/tcp_congestion_control");
  std::string system_default;
  // Extraction stops at whitespace, so the file's newline is not part of the name.
  if (!(system_setting >> system_default)) GTEST_SKIP() << "system algorithm not readable";

  struct algorithm_case {
    const char* asked;
    std::string reported;
  };
  // The first case asks for no algorithm and expects the system's default. Reno is built into
  // every Linux kernel, so the second needs no module.
  const std::vector<algorithm_case> cases = {{"", system_default}, {"reno", "reno"}};
  for (const algorithm_case& c : cases) {
    // Each case needs a fresh destination, because its source connects immediately.
    rpc_request destination_req = destination_request();
    add_destination(destination_req);
    rpc_request source_req = source_request(destination_req.listen_data_port);
    std::strcpy(source_req.settings.cc_alg, c.asked);
    flow_add_source(source_req);
    ASSERT_FALSE(source_req.error) << c.asked << ": " << *source_req.error;
    EXPECT_EQ(source_req.cc_alg, c.reported) << '"' << c.asked << '"';
  }
}

TEST_F(FlowSetup, ByteCountingNumbersTheWriteBuffer) {
  rpc_request request = destination_request();
  request.settings.byte_counting = 1;
  const test_flow& counted = add_destination(request);
  EXPECT_EQ(counted.write_buffer[0], 0);
  EXPECT_EQ(counted.write_buffer[255], 255);
  EXPECT_EQ(counted.write_buffer[256], 0);
  // A byte holds its offset modulo 256: 300 - 256 = 44, and offset 1023 = 3 * 256 + 255 gives 255.
  EXPECT_EQ(counted.write_buffer[300], 44);
  EXPECT_EQ(counted.write_buffer[1023], 255);
  EXPECT_EQ(counted.read_buffer[300], 0);

  request.settings.byte_counting = 0;
  const test_flow& plain = add_destination(request);
  // Offset 300 would hold 44 if counting were still on, so a zero here tells the two fills apart.
  EXPECT_EQ(plain.write_buffer[300], 0);
}

TEST_F(FlowSetup, MemoryLimitRefusesFlowsUntilOneIsTornDown) {
  // Room for the buffers of three destinations with 1024-byte blocks: a
  // write buffer of the block size and a read buffer of 32 KiB.
  constexpr int64_t buffers = 1024 + 32 * 1024;
  // One flow takes 1024 + 32768 = 33792 bytes and three take 101376, the figures in the text
  // below. Reaching the limit exactly is allowed; a fourth flow would need 135168.
  daemon_config.memory_limit = 3 * buffers;
  const std::string refused =
      "Can not accept another flow, its block buffers of 33792 bytes would take the daemon "
      "above its memory limit of 101376 bytes";
  std::vector<test_flow*> added;
  for (int i = 0; i < 3; ++i) {
    rpc_request request = destination_request();
    ASSERT_TRUE(flow_prepare_buffers(request)) << i << ": " << *request.error;
    // The worker takes the buffers made before the hand-off.
    const unsigned char* made = request.buffers.read.get();
    // The pointer was noted beforehand because the add moves the buffers out of the request.
    added.push_back(&add_destination(request));
    EXPECT_EQ(added.back()->read_buffer.get(), made) << i;
  }
  // Each flow is counted once, although its buffers pass through both the preparation and the add.
  EXPECT_EQ(block_memory_in_use(), 3 * buffers);

  rpc_request over = destination_request();
  EXPECT_FALSE(flow_prepare_buffers(over));
  EXPECT_EQ(over.error, refused);
  // Without buffers of its own the worker makes them and refuses the same.
  over.error.reset();
  flow_add_destination(over);
  EXPECT_EQ(over.error, refused);
  EXPECT_EQ(flows.size(), 3u);

  // A torn down flow gives its bytes back, and the next one fits.
  flow_teardown(*added[1]);
  // The torn down flow is still in the list, so its bytes come back at teardown and not at
  // destruction.
  EXPECT_EQ(block_memory_in_use(), 2 * buffers);
  rpc_request next = destination_request();
  EXPECT_TRUE(flow_prepare_buffers(next)) << *next.error;
  add_destination(next);
  flows.clear();
  // Clearing also destroys the flow torn down earlier; its bytes must not be subtracted twice, or
  // the total would end below zero.
  EXPECT_EQ(block_memory_in_use(), 0);
}

TEST_F(FlowSetup, FailedAddLeavesNothingBehind) {
  struct failure_case {
    const char* text;
    void (*add)(rpc_request&);
    void (*configure)(rpc_request&);
    std::string error;
  };
  const std::vector<failure_case> cases = {
      // 192.0.2.1 is a documentation address that no host owns.
      {"bind address not on this host", flow_add_destination,
       [](rpc_request& r) { std::strcpy(r.settings.bind_address, "192.0.2.1"); },
       with_reason("could not create listen socket for data connection: "
                   "failed to create listen socket",
                   EADDRNOTAVAIL)},
      {"unknown congestion control", flow_add_source,
       [](rpc_request& r) { std::strcpy(r.settings.cc_alg, "no-such-cc"); },
       with_reason("Unable to set congestion control algorithm", ENOENT)},
      {"unknown extra option level", flow_add_source,
       [](rpc_request& r) {
         r.settings.num_extra_socket_options = 1;
         r.settings.extra_socket_options[0].level = 6;
       },
       "Unknown socket option level: 6"},
  };
  // With one flow already present, a count of 1 after a failure shows that just the failed entry
  // went away.
  fill_with_dummies(1);
  for (const failure_case& c : cases) {
    // The kernel hands out the lowest free number, so a leaked socket would occupy this one and
    // the later probe would return a higher number.
    const int free_before = lowest_free_descriptor();
    rpc_request request = source_request(1);
    // source_request emptied the bind address. It is set before configure runs, so that a case can
    // still override it.
    std::strcpy(request.settings.bind_address, "127.0.0.1");
    c.configure(request);
    c.add(request);
    EXPECT_EQ(request.error, c.error) << c.text;
    EXPECT_EQ(flows.size(), 1u) << c.text;
    EXPECT_EQ(lowest_free_descriptor(), free_before) << c.text << ": a descriptor was left open";
    EXPECT_EQ(block_memory_in_use(), 0) << c.text << ": block buffers stayed counted";
  }
}

TEST(PeerName, GivesTheNumericAddress) {
  // The port must not show up in the name.
  sockaddr_in v4 = loopback_address(80);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  struct name_case {
    const char* text;
    const sockaddr* address;
    socklen_t length;
    const char* expected;
  };
  const name_case cases[] = {
      {"IPv4", reinterpret_cast<const sockaddr*>(&v4), sizeof v4, "127.0.0.1"},
      {"IPv6", reinterpret_cast<const sockaddr*>(&v6), sizeof v6, "::1"},
      // getnameinfo refuses a length that does not fit the family.
      {"IPv4 with a bad length", reinterpret_cast<const sockaddr*>(&v4), 1, "127.0.0.1"},
      {"IPv6 with a bad length", reinterpret_cast<const sockaddr*>(&v6), 1, "::1"},
  };
  for (const name_case& c : cases) {
    // With a length of 1 the address must still come out in numeric form, not as an error text.
    EXPECT_STREQ(peer_name(c.address, c.length), c.expected) << c.text;
  }
}

// The descriptor numbers a select-based wait can watch (FD_SETSIZE on
// Linux); the worker watches with poll, so sockets at or above it work.
constexpr int select_descriptor_limit = 1024;

// Occupies every free descriptor below 1024 so that the next socket gets a
// number that fixed descriptor sets could not hold.
class FlowSetupHighDescriptors : public FlowSetup {
 protected:
  void SetUp() override {
    FlowSetup::SetUp();
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Saved before any change, because TearDown restores it even when the test is skipped below.
    saved_limit = limit;
    // The 64 extra numbers, up to a limit of 1088, leave room for what a test opens above 1023.
    constexpr rlim_t needed = select_descriptor_limit + 64;
    if (limit.rlim_cur < needed) {
      if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        GTEST_SKIP() << "RLIMIT_NOFILE hard limit " << limit.rlim_max << " is below " << needed;
      }
      // A process may raise its soft limit up to the hard limit without privileges: soft 1024 and
      // hard 4096 become soft 1088.
      limit.rlim_cur = needed;
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
    }
  }

  void TearDown() override {
    flows.clear();  // closes the flows' sockets before the limit goes back
    release_low_descriptors();
    setrlimit(RLIMIT_NOFILE, &saved_limit);
    FlowSetup::TearDown();
  }

  // A failed ASSERT in here leaves this helper but not the calling test.
  void occupy_low_descriptors() {
    unique_fd null_file(open("/dev/null", O_RDONLY));
    ASSERT_TRUE(null_file.valid());
    // dup takes the lowest free number, so once it hands out 1024 or more
    // every number below is taken.
    for (int i = 0; i < select_descriptor_limit; ++i) {
      unique_fd copy(dup(null_file.get()));
      ASSERT_TRUE(copy.valid()) << std::strerror(errno);
      // This copy closes as the loop ends, which leaves its number for the next socket. With 0 to
      // 3 in use beforehand, the copies kept are 4 to 1023.
      if (copy.get() >= select_descriptor_limit) break;
      occupied.push_back(std::move(copy));
    }
    // Kept open too, since closing it would free a low number again.
    occupied.push_back(std::move(null_file));
    ASSERT_GE(lowest_free_descriptor(), select_descriptor_limit);
  }

  void release_low_descriptors() { occupied.clear(); }

  rlimit saved_limit{};
  std::vector<unique_fd> occupied;
};

TEST_F(FlowSetupHighDescriptors, AddTakesSocketsAbove1023) {
  struct socket_case {
    const char* text;
    void (*add)(rpc_request&);
    // A pointer to member lets one loop check the listening socket of a destination and the test
    // socket of a source.
    const unique_fd test_flow::*socket;  // the socket the endpoint opens
  };
  constexpr socket_case cases[] = {
      {"destination", flow_add_destination, &test_flow::listen_socket},
      {"source", flow_add_source, &test_flow::test_socket},
  };
  occupy_low_descriptors();
  for (const socket_case& c : cases) {
    const size_t before = flows.size();
    rpc_request request = source_request(1);
    // Spares the source case a listener on port 1.
    request.target.late_connect = 1;
    std::strcpy(request.settings.bind_address, "127.0.0.1");
    c.add(request);
    EXPECT_FALSE(request.error) << c.text << ": " << *request.error;
    // Flows of earlier cases stay in the list, so the count is relative.
    ASSERT_EQ(flows.size(), before + 1) << c.text;
    EXPECT_GE((last_flow().*c.socket).get(), select_descriptor_limit) << c.text;
  }
}

TEST_F(FlowSetupHighDescriptors, AcceptTakesSocketsAbove1023) {
  rpc_request request = destination_request();
  test_flow& flow = add_destination(request);
  const unique_fd client(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(connect_plain(client, request.listen_data_port), 0);
  // Comes after the listening and client sockets are open, so those keep low numbers and the
  // accepted socket is the one pushed above 1023.
  occupy_low_descriptors();

  ASSERT_EQ(accept_when_ready(flow), 0) << flow.error;
  EXPECT_EQ(flow.state, state_accepted);
  EXPECT_TRUE(flow.connected);
  EXPECT_GE(flow.test_socket.get(), select_descriptor_limit);
}

}  // namespace
}  // namespace tarnstock
