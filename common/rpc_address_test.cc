/*
 * Runs split_rpc_address on a table of texts and compares host, port and flag, then checks
 * separately that a flag already set survives.
 */
#include "common/rpc_address.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace tarnstock {
namespace {

TEST(RpcAddress, SplitsEveryForm) {
  struct case_entry {
    const char* text;
    const char* host;
    int port;
    bool ipv6;
  };
  // A closing bracket alone selects the IPv6 branch, which reads a port even from nothing: "[::1]"
  // gives 0, whereas "::1" leaves the default.
  constexpr case_entry cases[] = {
      {"daemon.example", "daemon.example", default_rpc_port, false},
      {"192.0.2.7:6000", "192.0.2.7", 6000, false},
      {"::1", "::1", default_rpc_port, true},
      {"2001:db8::2:17", "2001:db8::2:17", default_rpc_port, true},
      {"[::1]:6001", "::1", 6001, true},
      {"[::1]", "::1", 0, true},
      {"[::1]6002", "::1", 6002, true},
      {"::1]:6003", "::1", 6003, true},
      {"daemon.example:", "daemon.example", 0, false},
      {"daemon.example: 42x", "daemon.example", 42, false},
      {"daemon.example:-7", "daemon.example", -7, false},
      {"daemon.example:99999999999", "daemon.example", INT_MAX, false},
  };
  for (const auto& c : cases) {
    // The split writes a terminator into the text and leaves address pointing inside it, so each
    // case needs a writable copy that outlives the checks.
    std::string text = c.text;
    char* address = text.data();
    int port = default_rpc_port;
    bool ipv6 = false;
    split_rpc_address(address, port, ipv6);
    EXPECT_STREQ(address, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    EXPECT_EQ(ipv6, c.ipv6) << c.text;
  }
}

TEST(RpcAddress, NeverClearsTheIpv6Flag) {
  std::string text = "192.0.2.7:6000";
  char* address = text.data();
  int port = default_rpc_port;
  // One colon and no bracket takes the path that never assigns ipv6, so true must remain.
  bool ipv6 = true;
  split_rpc_address(address, port, ipv6);
  EXPECT_TRUE(ipv6);
  EXPECT_EQ(port, 6000);
}

}  // namespace
}  // namespace tarnstock
