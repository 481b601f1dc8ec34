#include "daemon/control_connections.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>

#include "common/unique_fd.h"

namespace tarnstock {
namespace {

using std::chrono::milliseconds;

// One connection as a socket pair: the server's end is registered in the
// table, the client's end shows whether the server shut it down.
struct connection_pair {
  unique_fd server;
  unique_fd client;
};

connection_pair make_pair() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  return connection_pair{unique_fd(ends[0]), unique_fd(ends[1])};
}

// Whether the server's end was shut down: the client then reads end of file.
bool shut_down(const connection_pair& pair) {
  pollfd entry{pair.client.get(), POLLIN, 0};
  if (poll(&entry, 1, 0) != 1) return false;
  char byte = 0;
  return recv(pair.client.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(ControlConnections, OnlyConnectionsAwaitingARequestExpire) {
  control_connection_table table{milliseconds(5000), {}, {}};
  const control_clock::time_point start = control_clock::now();
  std::array<connection_pair, 3> pairs = {make_pair(), make_pair(), make_pair()};
  for (size_t i = 0; i < pairs.size(); ++i) {
    control_connection_opened(table, &pairs[i], pairs[i].server.get(), "192.0.2.1",
                              start + milliseconds(1000 * i));
  }
  control_connection_request_received(table, &pairs[0]);  // being served
  control_connection_reply_sent(table, &pairs[1], start + milliseconds(3000));

  EXPECT_EQ(control_connections_expire(table, start + milliseconds(6999)), 0u);
  EXPECT_EQ(control_connections_expire(table, start + milliseconds(7000)), 1u);
  EXPECT_FALSE(shut_down(pairs[0]));
  EXPECT_FALSE(shut_down(pairs[1]));
  EXPECT_TRUE(shut_down(pairs[2]));
  // A connection shut down is not counted again; the served one never expires.
  EXPECT_EQ(control_connections_expire(table, start + milliseconds(8000)), 1u);
  EXPECT_TRUE(shut_down(pairs[1]));
  EXPECT_EQ(control_connections_expire(table, start + milliseconds(60000)), 0u);
  EXPECT_FALSE(shut_down(pairs[0]));

  for (const connection_pair& pair : pairs) control_connection_closed(table, &pair);
  EXPECT_TRUE(table.connections.empty());
}

TEST(ControlConnections, AFullTableDisplacesTheLongestWaiting) {
  control_connection_table table{milliseconds(5000), {}, {}};
  const control_clock::time_point start = control_clock::now();
  std::array<connection_pair, 3> pairs = {make_pair(), make_pair(), make_pair()};
  control_connection_opened(table, &pairs[0], pairs[0].server.get(), "a", start);
  EXPECT_FALSE(control_connections_make_room(table, 3));
  control_connection_opened(table, &pairs[1], pairs[1].server.get(), "b", start + milliseconds(1));
  control_connection_opened(table, &pairs[2], pairs[2].server.get(), "c", start + milliseconds(2));
  control_connection_request_received(table, &pairs[0]);

  EXPECT_TRUE(control_connections_make_room(table, 3));
  EXPECT_FALSE(shut_down(pairs[0]));
  EXPECT_TRUE(shut_down(pairs[1]));
  EXPECT_FALSE(shut_down(pairs[2]));
  EXPECT_TRUE(control_connections_make_room(table, 3));
  EXPECT_TRUE(shut_down(pairs[2]));
  // Only the connection being served is left waiting for nothing.
  EXPECT_FALSE(control_connections_make_room(table, 3));
}

}  // namespace
}  // namespace tarnstock
