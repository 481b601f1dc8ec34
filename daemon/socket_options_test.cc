/*
 * Runs the option functions against real kernel sockets and judges them by what the kernel reports
 * back, or by the error text left in the flow. Each table case opens a fresh socket, changes the
 * flow's settings through its configure function and then applies the options, so nothing set for
 * one case reaches the next. The buffer size tests need no flow and work on a bare socket.
 */
#include "daemon/socket_options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tarnstock {
namespace {

// The reason is taken from strerror at run time, so the expected text follows the C library's own
// wording and only the part before the colon is fixed here.
std::string with_reason(const char* text, int error) {
  return std::string(text) + ": " + std::strerror(error);
}

// Fills the entry at the current count and then raises the count, so successive calls queue
// options in the order they are applied. The value goes in as the raw bytes of an int32_t, with
// optlen giving their number.
void add_extra_option(flow_params& settings, int32_t level, int32_t optname, int32_t value) {
  extra_socket_option& option = settings.extra_socket_options[settings.num_extra_socket_options++];
  option.level = level;
  option.optname = optname;
  option.optlen = sizeof value;
  std::memcpy(option.value, &value, sizeof value);
}

// A source flow whose test socket is a fresh, unconnected TCP socket.
class SocketOptions : public ::testing::Test {
 protected:
  // false when the system has no socket of that family.
  bool open_socket(int family) {
    // Replaces the whole flow, which clears the settings and the error text of the case before. It
    // has to come before the socket is stored, because it would discard that too.
    flow_init(flow, endpoint_source);
    flow.test_socket.reset(::socket(family, SOCK_STREAM, 0));
    return flow.test_socket.valid();
  }

  int32_t read_option(int level, int name) {
    // EXPECT_EQ does not end the function, so a failed read still returns this value; -1 is
    // expected by no case and makes the comparison fail as well.
    int32_t value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(flow.test_socket.get(), level, name, &value, &length), 0)
        << std::strerror(errno);
    return value;
  }

  test_flow flow;
};

struct failure_case {
  const char* text;
  // A plain function pointer, so the lambdas in the tables can capture nothing and act only on the
  // settings they are given.
  void (*configure)(flow_params&);
  std::string expected;
};

TEST_F(SocketOptions, FailuresNameTheOptionAndTheReason) {
  const std::vector<failure_case> cases = {
      {"unknown congestion control", [](flow_params& s) { std::strcpy(s.cc_alg, "no-such-cc"); },
       with_reason("Unable to set congestion control algorithm", ENOENT)},
      {"dscp 64", [](flow_params& s) { s.dscp = 64; },
       with_reason("Unable to set DSCP value", EINVAL)},
      {"negative dscp taken as unsigned", [](flow_params& s) { s.dscp = -1; },
       with_reason("Unable to set DSCP value", EINVAL)},
      {"extra option level 6", [](flow_params& s) { add_extra_option(s, 6, SO_KEEPALIVE, 1); },
       "Unknown socket option level: 6"},
      {"extra option level -1", [](flow_params& s) { add_extra_option(s, -1, SO_KEEPALIVE, 1); },
       "Unknown socket option level: -1"},
      // Level 3 is SCTP, which a TCP socket does not understand.
      {"extra option the kernel rejects", [](flow_params& s) { add_extra_option(s, 3, 1, 1); },
       with_reason("Unable to set socket option 1", ENOPROTOOPT)},
      {"a good extra option before a bad one",
       [](flow_params& s) {
         // The first entry is accepted, so an error naming level 7 shows that the loop went on
         // past a good option.
         add_extra_option(s, 0, SO_KEEPALIVE, 1);
         add_extra_option(s, 7, SO_KEEPALIVE, 1);
       },
       "Unknown socket option level: 7"},
      {"the first failing step wins",
       [](flow_params& s) {
         // All three settings are bad. Only the message of the congestion control step may remain,
         // which pins that step before the DSCP and the extra options.
         std::strcpy(s.cc_alg, "no-such-cc");
         s.dscp = 64;
         add_extra_option(s, 6, SO_KEEPALIVE, 1);
       },
       with_reason("Unable to set congestion control algorithm", ENOENT)},
  };
  for (const failure_case& c : cases) {
    // A missing socket ends the test here, since every later check would fail for that reason
    // alone.
    ASSERT_TRUE(open_socket(AF_INET));
    c.configure(flow.settings);
    EXPECT_EQ(apply_socket_options(flow), -1) << c.text;
    EXPECT_EQ(flow.error, c.expected) << c.text;
  }
}

struct read_back_case {
  const char* text;
  void (*configure)(flow_params&);
  int level;
  int name;
  int32_t expected;
};

TEST_F(SocketOptions, SetsWhatTheSettingsAskFor) {
  // The DSCP value sits above the two lowest bits of the type of service byte, so 63 is read back
  // as 63 * 4 = 252.
  const std::vector<read_back_case> cases = {
      {"dscp 63 fills the upper six bits", [](flow_params& s) { s.dscp = 63; }, IPPROTO_IP, IP_TOS,
       252},
      {"dscp 0 leaves the type of service alone", [](flow_params&) {}, IPPROTO_IP, IP_TOS, 0},
      {"nonagle", [](flow_params& s) { s.nonagle = 1; }, IPPROTO_TCP, TCP_NODELAY, 1},
      {"cork", [](flow_params& s) { s.cork = 1; }, IPPROTO_TCP, TCP_CORK, 1},
      {"ipmtudiscover", [](flow_params& s) { s.ipmtudiscover = 1; }, IPPROTO_IP, IP_MTU_DISCOVER,
       IP_PMTUDISC_DO},
      {"route record", [](flow_params& s) { s.route_record = 1; }, IPPROTO_IP, IP_RECVOPTS, 1},
      {"extra option at level 0 (socket)",
       [](flow_params& s) { add_extra_option(s, 0, SO_KEEPALIVE, 1); }, SOL_SOCKET, SO_KEEPALIVE,
       1},
      {"extra option at level 2 (IP)", [](flow_params& s) { add_extra_option(s, 2, IP_TTL, 7); },
       IPPROTO_IP, IP_TTL, 7},
      {"extra option at level 4 (TCP)",
       [](flow_params& s) { add_extra_option(s, 4, TCP_NODELAY, 1); }, IPPROTO_TCP, TCP_NODELAY, 1},
      {"entries past the count are ignored",
       [](flow_params& s) {
         // Level 6 would make the call fail if the entry were looked at. Setting the count back to
         // 0 leaves it in the array but out of use, so the call must succeed and keepalive must
         // stay off.
         add_extra_option(s, 6, SO_KEEPALIVE, 1);
         s.num_extra_socket_options = 0;
       },
       SOL_SOCKET, SO_KEEPALIVE, 0},
  };
  for (const read_back_case& c : cases) {
    ASSERT_TRUE(open_socket(AF_INET));
    c.configure(flow.settings);
    EXPECT_EQ(apply_socket_options(flow), 0) << c.text << ": " << flow.error;
    EXPECT_EQ(read_option(c.level, c.name), c.expected) << c.text;
    // No setting asks for non-blocking mode, yet every successful call has to leave the socket in
    // it.
    EXPECT_NE(fcntl(flow.test_socket.get(), F_GETFL) & O_NONBLOCK, 0) << c.text;
  }
}

TEST_F(SocketOptions, IPv6SocketGetsTheIPv6Equivalents) {
  // This socket only probes for IPv6 support; each case below replaces it with its own.
  if (!open_socket(AF_INET6)) GTEST_SKIP() << "no IPv6 sockets on this system";
  const std::vector<read_back_case> cases = {
      {"dscp 63", [](flow_params& s) { s.dscp = 63; }, IPPROTO_IPV6, IPV6_TCLASS, 252},
      {"ipmtudiscover", [](flow_params& s) { s.ipmtudiscover = 1; }, IPPROTO_IPV6,
       IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO},
  };
  for (const read_back_case& c : cases) {
    ASSERT_TRUE(open_socket(AF_INET6));
    c.configure(flow.settings);
    EXPECT_EQ(apply_socket_options(flow), 0) << c.text << ": " << flow.error;
    EXPECT_EQ(read_option(c.level, c.name), c.expected) << c.text;
  }
  ASSERT_TRUE(open_socket(AF_INET6));
  // Six bits hold 0 to 63, so 64 is the smallest value that must be refused, with the same message
  // as on an IPv4 socket.
  flow.settings.dscp = 64;
  EXPECT_EQ(apply_socket_options(flow), -1);
  EXPECT_EQ(flow.error, with_reason("Unable to set DSCP value", EINVAL));
}

TEST_F(SocketOptions, SetsCongestionControlByName) {
  // reno is built into every Linux kernel and always allowed.
  ASSERT_TRUE(open_socket(AF_INET));
  std::strcpy(flow.settings.cc_alg, "reno");
  ASSERT_EQ(apply_socket_options(flow), 0) << flow.error;
  char name[cc_alg_size] = {};
  socklen_t length = sizeof name;
  // Asks the kernel for the name in use, so the check does not rest on the setting that was just
  // written.
  ASSERT_EQ(getsockopt(flow.test_socket.get(), IPPROTO_TCP, TCP_CONGESTION, name, &length), 0);
  EXPECT_STREQ(name, "reno");
}

struct buffer_case {
  const char* text;
  int which;
};
// Both directions go through the same checks, since one function serves them and only the option
// number differs.
constexpr buffer_case buffer_cases[] = {{"send buffer", SO_SNDBUF}, {"read buffer", SO_RCVBUF}};

int current_size(int socket, int which) {
  int32_t size = -1;
  socklen_t length = sizeof size;
  EXPECT_EQ(getsockopt(socket, SOL_SOCKET, which, &size, &length), 0);
  return size;
}

TEST(SetBufferSize, ZeroOrLessKeepsAndReturnsTheDefault) {
  for (const buffer_case& c : buffer_cases) {
    const unique_fd socket(::socket(AF_INET, SOCK_STREAM, 0));
    const int default_size = current_size(socket.get(), c.which);
    EXPECT_GT(default_size, 0) << c.text;
    EXPECT_EQ(set_buffer_size(socket.get(), 0, c.which), default_size) << c.text;
    EXPECT_EQ(set_buffer_size(socket.get(), -5, c.which), default_size) << c.text;
    // Read once more after both calls, to show that neither 0 nor -5 changed the size while
    // returning the right answer.
    EXPECT_EQ(current_size(socket.get(), c.which), default_size) << c.text;
  }
}

TEST(SetBufferSize, ReturnsTheSizeTheKernelReports) {
  for (const buffer_case& c : buffer_cases) {
    const unique_fd socket(::socket(AF_INET, SOCK_STREAM, 0));
    const int default_size = current_size(socket.get(), c.which);
    // Lies above the default so that a change is visible. With a default of 16384 the request is
    // 81920, and a kernel that doubles it reports 163840.
    const int requested = default_size + 65536;
    const int result = set_buffer_size(socket.get(), requested, c.which);
    EXPECT_EQ(result, current_size(socket.get(), c.which)) << c.text;
    // Linux doubles the value for its bookkeeping; the point is that the
    // answer is the kernel's, not the request.
    EXPECT_NE(result, default_size) << c.text;
  }
}

// Covers both paths on an invalid descriptor: 0 only asks for the current size, while 65536 also
// tries to set one.
TEST(SetBufferSize, FailsWithoutASocket) {
  EXPECT_EQ(set_buffer_size(-1, 0, SO_SNDBUF), -1);
  EXPECT_EQ(set_buffer_size(-1, 65536, SO_RCVBUF), -1);
}

}  // namespace
}  // namespace tarnstock
