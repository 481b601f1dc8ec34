#include "controller/flow_endpoints.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarnstock {
namespace {

// What is kept at flow and run level reaches the settings of both endpoints;
// the endpoint's own settings pass unchanged.
TEST(EndpointCallSettings, FillsFlowAndRunLevelValues) {
  auto state = std::make_unique<controller_state>();
  controller_state_set_defaults(*state);
  controller_flow& flow = state->flows[3];
  flow.random_seed = 0xfedcba98u;  // above the largest int
  flow.shutdown = true;
  flow.byte_counting = true;
  flow.endpoint[endpoint_source].data_address = "10.0.0.1";
  flow.endpoint[endpoint_destination].data_address = std::string(1200, 'h');  // cut to 999
  flow.settings[endpoint_source].write_duration = 2.5;
  flow.settings[endpoint_destination].requested_read_buffer_size = 4096;
  state->settings.reporting_interval = 0.25;

  const flow_params source = endpoint_call_settings(flow, endpoint_source, 3, state->settings);
  EXPECT_STREQ(source.bind_address, "10.0.0.1");
  EXPECT_EQ(source.flow_id, 3);
  EXPECT_EQ(source.reporting_interval, 0.25);
  EXPECT_EQ(source.shutdown, 1);
  EXPECT_EQ(source.byte_counting, 1);
  EXPECT_EQ(static_cast<uint32_t>(source.random_seed), 0xfedcba98u);
  EXPECT_EQ(source.write_duration, 2.5);

  flow.final_only = true;
  const flow_params destination =
      endpoint_call_settings(flow, endpoint_destination, 3, state->settings);
  EXPECT_EQ(std::string(destination.bind_address), std::string(999, 'h'));
  EXPECT_EQ(destination.reporting_interval, 0);  // -Q: final reports only
  EXPECT_EQ(destination.requested_read_buffer_size, 4096);
  EXPECT_EQ(destination.random_seed, source.random_seed);
}

}  // namespace
}  // namespace tarnstock
