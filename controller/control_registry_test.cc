#include "controller/control_registry.h"

#include <gtest/gtest.h>

#include <memory>

#include "controller/controller_state.h"

namespace tarnstock {
namespace {

// Two flows whose four endpoints use three URLs, two of which (the
// address and the name of one host) reach the same daemon.
class DaemonsAssign : public ::testing::Test {
 protected:
  void SetUp() override {
    controller_state_set_defaults(*state);
    state->settings.num_flows = 2;
    by_address =
        &registry_find_or_add(state->registry, "http://127.0.0.1:6001/RPC2", "127.0.0.1", 6001);
    by_name =
        &registry_find_or_add(state->registry, "http://localhost:6001/RPC2", "localhost", 6001);
    other = &registry_find_or_add(state->registry, "http://127.0.0.1:6002/RPC2", "127.0.0.1", 6002);
    endpoint(0, endpoint_source).target = by_address;
    endpoint(0, endpoint_destination).target = other;
    endpoint(1, endpoint_source).target = other;
    endpoint(1, endpoint_destination).target = by_name;
  }

  endpoint_info& endpoint(size_t flow, endpoint_role role) {
    return state->flows[flow].endpoint[role];
  }

  std::unique_ptr<controller_state> state = std::make_unique<controller_state>();
  control_target* by_address = nullptr;
  control_target* by_name = nullptr;
  control_target* other = nullptr;
};

TEST_F(DaemonsAssign, TwoUrlsOfOneDaemonShareItsRecord) {
  daemons_assign(*state, *by_address, "uuid-a");
  daemons_assign(*state, *by_name, "uuid-a");
  daemons_assign(*state, *other, "uuid-b");

  ASSERT_EQ(state->daemons.daemons.size(), 2u);
  const daemon_record& a = *state->daemons.daemons[0];
  const daemon_record& b = *state->daemons.daemons[1];
  EXPECT_EQ(a.server_uuid, "uuid-a");
  EXPECT_EQ(a.url, "http://127.0.0.1:6001/RPC2");  // the URL it was found under first
  EXPECT_EQ(b.server_uuid, "uuid-b");
  EXPECT_EQ(endpoint(0, endpoint_source).daemon_entry, &a);
  EXPECT_EQ(endpoint(1, endpoint_destination).daemon_entry, &a);
  EXPECT_EQ(endpoint(0, endpoint_destination).daemon_entry, &b);
  EXPECT_EQ(endpoint(1, endpoint_source).daemon_entry, &b);
}

TEST_F(DaemonsAssign, OnlyEndpointsOfTheTestGetDaemons) {
  // Flow 1 is not part of a one-flow test, so the URL only it uses adds no
  // daemon, and its endpoints stay without one.
  state->settings.num_flows = 1;
  daemons_assign(*state, *by_name, "uuid-a");
  EXPECT_TRUE(state->daemons.daemons.empty());

  daemons_assign(*state, *other, "uuid-b");
  daemons_assign(*state, *by_address, "uuid-a");
  ASSERT_EQ(state->daemons.daemons.size(), 2u);
  EXPECT_EQ(state->daemons.daemons[0]->server_uuid, "uuid-b");  // the order of discovery
  EXPECT_EQ(state->daemons.daemons[1]->url, "http://127.0.0.1:6001/RPC2");
  EXPECT_EQ(endpoint(1, endpoint_source).daemon_entry, nullptr);
}

}  // namespace
}  // namespace tarnstock
