#include "daemon/flow_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace tarnstock {
namespace {

// A flow whose test socket stands for everything its record owns: the
// descriptor is closed exactly when the record is destroyed.
std::unique_ptr<test_flow> flow_with_descriptor(int32_t id) {
  auto flow = std::make_unique<test_flow>();
  flow->id = id;
  flow->test_socket.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  return flow;
}

bool is_open(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }

// The worker's passes end flows as they walk the list: each flow is still
// visited once, in order of creation, and an erased record is destroyed.
TEST(FlowList, LoopThatErasesTheFlowItStandsAtVisitsEveryFlowOnce) {
  flow_list flows;
  std::vector<int> descriptors;
  for (int32_t id = 0; id < 5; ++id) {
    auto flow = flow_with_descriptor(id);
    descriptors.push_back(flow->test_socket.get());
    ASSERT_TRUE(flows.push_back(flow));
    EXPECT_EQ(flow, nullptr) << "the list took the record";
  }
  EXPECT_EQ(flows.back().id, 4);

  std::vector<int32_t> visited;
  for (test_flow& flow : flows) {
    visited.push_back(flow.id);
    if (flow.id % 2 == 0) flows.erase(flow);
  }
  EXPECT_EQ(visited, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows.begin()->id, 1);
  EXPECT_EQ(flows.back().id, 3);
  EXPECT_FALSE(is_open(descriptors[0]));
  EXPECT_TRUE(is_open(descriptors[1]));
  EXPECT_FALSE(is_open(descriptors[4]));

  flows.clear();
  EXPECT_TRUE(flows.empty());
  EXPECT_FALSE(is_open(descriptors[1]));
  EXPECT_FALSE(is_open(descriptors[3]));
}

}  // namespace
}  // namespace tarnstock
