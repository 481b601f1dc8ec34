// The controller's flow table: one controller_flow per flow of the test, in
// a fixed table of 2048 slots that lives for the whole run (flow i is slot
// i). A flow holds the settings of its two endpoints as they will be sent to
// the daemons, what the command line set at flow level, and what the run
// learns per endpoint (daemon, real buffer sizes, flow ids, final reports).
// Arrays of two are indexed by endpoint_role: [endpoint_source] and
// [endpoint_destination].
//
// Thread safety: the controller is single-threaded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/records.h"
#include "common/timestamp.h"
#include "controller/control_registry.h"

namespace tarnstock {

// Slots of the flow table, and so the largest number of flows in a test.
constexpr int32_t max_test_flows = 2048;
// Longest test address (data_address), in characters.
constexpr size_t max_data_address_length = 999;

// Defaults of a flow endpoint's settings.
constexpr int32_t default_block_size = 8192;    // bytes, maximum_block_size and request size
constexpr double default_source_duration = 10;  // seconds of writing at the source
constexpr int32_t rtt_response_size = 40;       // bytes, the response size of -A

// What the controller knows about one endpoint's daemon and test address.
struct endpoint_info {
  int32_t real_send_buffer_size = 0;      // bytes, as the daemon reported it; 0 until then
  int32_t real_read_buffer_size = 0;      // bytes
  control_target* target = nullptr;       // RPC endpoint of the daemon; owned by the registry
  daemon_record* daemon_entry = nullptr;  // the daemon itself; owned by the daemon list
  std::string data_address = loopback_host_name;  // test address, at most 999 characters
};

struct controller_flow {
  bool late_connect = false;   // connect when the flows start (-L)
  bool shutdown = false;       // half-close after writing (-N)
  bool final_only = false;     // final reports only (-Q)
  bool byte_counting = false;  // count bytes in the payload (-E)
  uint32_t random_seed = 0;    // seed of both endpoints' generators (-J, else /dev/urandom)
  std::array<int32_t, 2> remote_flow_id = {-1, -1};  // flow id each daemon gave the endpoint
  std::array<timestamp, 2> first_report_begin{};     // begin of the first report received
  std::array<endpoint_info, 2> endpoint;
  std::array<flow_params, 2> settings;                  // what the flow options set
  std::array<std::optional<std::string>, 2> rate_text;  // the -R argument as typed, or none
  std::array<bool, 2> ended = {false, false};           // final report received or stop sent
  std::array<std::unique_ptr<report_record>, 2> stored_final_report;  // the last final report
};

using flow_table = std::array<controller_flow, max_test_flows>;

// Resets a flow to the defaults every slot starts with; its random seed
// becomes 0 (flow_read_random_seed fills it).
void flow_set_defaults(controller_flow& flow);

// Reads 4 bytes from /dev/urandom into the flow's random_seed, opening and
// closing the device for this one read. Returns 0, or the system error
// number of the failure (EIO for a short read).
int flow_read_random_seed(controller_flow& flow);

}  // namespace tarnstock
