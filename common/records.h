// The records that the controller and the daemons agree on: the settings of
// one flow endpoint (flow_params, with its traffic_specs and raw socket
// options, and source_target for a source endpoint) and one report about one
// endpoint (report_record). Both programs hold them with these fields; the
// protocol code turns them into XML-RPC values and back, a report by the
// layout of common/report_layout.h.
//
// Thread safety: plain data.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>

#include "common/report_layout.h"
#include "common/timestamp.h"

namespace tarnstock {

// Sizes of the fixed text fields, terminator included, and other limits.
constexpr size_t bind_address_size = 1000;  // holds at most 998 characters as accepted
constexpr size_t max_bind_address_length = 998;
constexpr size_t cc_alg_size = 16;                // at most 15 characters
constexpr size_t destination_address_size = 256;  // holds at most 254 characters as accepted
constexpr size_t max_destination_address_length = 254;
constexpr int max_extra_socket_options = 10;
constexpr int extra_socket_option_value_size = 100;
constexpr int32_t minimum_block_size = 40;  // no block on a test connection is shorter

// Start values of the minimum and maximum fields of the statistics: the
// largest and the smallest normal single-precision values. A period without
// samples reports exactly these, with a sum of 0.
constexpr double statistics_minimum_start = FLT_MAX;
constexpr double statistics_maximum_start = FLT_MIN;

enum distribution_kind : int32_t {
  distribution_constant = 0,     // C
  distribution_normal = 1,       // N
  distribution_weibull = 2,      // W
  distribution_uniform = 3,      // U
  distribution_exponential = 4,  // E
  distribution_pareto = 5,       // P
  distribution_lognormal = 6,    // L
};

// One randomised quantity: a request size, a response size or a gap.
struct traffic_spec {
  int32_t distribution = distribution_constant;  // a distribution_kind; other values mean constant
  double param_one = 0;                          // first parameter; the value itself for a constant
  double param_two = 0;  // second parameter; unused by constant and exponential
};

// Level codes of extra_socket_option::level.
enum socket_option_level : int32_t {
  level_socket = 0,   // SOL_SOCKET
  level_sol_tcp = 1,  // SOL_TCP
  level_ip = 2,       // IPPROTO_IP
  level_sctp = 3,     // IPPROTO_SCTP
  level_tcp = 4,      // IPPROTO_TCP
  level_udp = 5,      // IPPROTO_UDP
};

// One raw socket option for the test socket.
struct extra_socket_option {
  int32_t level = 0;    // a socket_option_level code
  int32_t optname = 0;  // option number, passed to the system unchanged
  int32_t optlen = 0;   // used bytes of value, 0 to 100
  unsigned char value[extra_socket_option_value_size] = {};
};

// The settings of one endpoint of one flow. Fields are named by their
// XML-RPC keys; "bool" fields are 32-bit flags as the protocol carries them.
struct flow_params {
  char bind_address[bind_address_size] = {};  // own test address; "" = all local addresses
  int32_t flow_id = 0;                        // the controller's flow index
  double write_delay = 0;                     // seconds from the start until writing begins
  double read_delay = 0;                      // seconds from the start until reading begins
  double write_duration = 0;                  // seconds of writing
  double read_duration = 0;                   // seconds of reading
  double reporting_interval = 0;              // seconds between interval reports; 0 = final only
  int32_t requested_send_buffer_size = 0;     // bytes; 0 = keep the system's
  int32_t requested_read_buffer_size = 0;     // bytes; 0 = keep the system's
  int32_t maximum_block_size = 0;             // bytes; size of the block buffers, at least 40
  int32_t traffic_dump = 0;                   // capture the test traffic
  int32_t so_debug = 0;                       // SO_DEBUG on the test socket
  int32_t route_record = 0;                   // ask for the IP record-route option
  int32_t pushy = 0;                          // keep writing/reading until the socket blocks
  int32_t shutdown = 0;                       // half-close for writing when writing ends
  int32_t write_rate = 0;                     // bytes per second; 0 = unlimited
  int32_t random_seed = 0;                    // bits of an unsigned seed; 0 = from /dev/urandom
  int32_t flow_control = 0;                   // end the flow when far behind schedule
  int32_t byte_counting = 0;                  // payload bytes count their offset
  int32_t cork = 0;                           // TCP_CORK on the test socket
  int32_t nonagle = 0;                        // TCP_NODELAY on the test socket
  char cc_alg[cc_alg_size] = {};              // congestion control; "" = keep the system's
  int32_t elcn = 0;                           // value for TCP option 20; 0 = not set
  int32_t lcd = 0;                            // set TCP option 21
  int32_t mtcp = 0;                           // set TCP option 15
  int32_t dscp = 0;                           // DiffServ code point; 0 = leave TOS alone
  int32_t ipmtudiscover = 0;                  // set IP_MTU_DISCOVER
  traffic_spec request_size;                  // bytes of each request block
  traffic_spec response_size;                 // bytes of each response block; 0 = none
  traffic_spec gap;                           // seconds between request block starts
  extra_socket_option extra_socket_options[max_extra_socket_options];
  int32_t num_extra_socket_options = 0;  // used entries, 0 to 10
};

// The extra settings of a source endpoint.
struct source_target {
  char destination_address[destination_address_size] = {};  // the destination's test address
  int32_t destination_port = 0;  // the destination's listen_data_port, 1 to 65535
  int32_t late_connect = 0;      // 0: connect at once; else when the flows start
};

enum report_kind : int32_t {
  report_kind_interval = 0,
  report_kind_final = 1,
};

enum endpoint_role : int32_t {
  endpoint_source = 0,
  endpoint_destination = 1,
};

// Flags of tcp_counters::known, one for each counter.
enum tcp_counter_bit : uint32_t {
  tcp_counter_total_retrans = 1,
  tcp_counter_bytes_retrans = 2,
  tcp_counter_delivery_rate = 4,
  tcp_counter_min_rtt = 8,
};
constexpr uint32_t tcp_counters_all = 15;

// The kernel's counters over the whole connection, where the snapshot
// values (tcp_snapshot, common/report_layout.h) show only the moment. A
// counter is unknown unless its bit is set in known: the daemon's kernel may
// not have it, and an older daemon sends none. Unknown counters are 0.
struct tcp_counters {
  uint32_t total_retrans = 0;  // segments retransmitted since the connection began
  uint64_t bytes_retrans = 0;  // bytes retransmitted since the connection began
  uint64_t delivery_rate = 0;  // bytes per second, the kernel's latest estimate
  uint32_t min_rtt = 0;        // microseconds, the smallest round-trip time seen
  uint32_t known = 0;          // tcp_counter_bit flags
};

// One interval or final report about one endpoint of one flow.
struct report_record {
  int32_t id = 0;        // the endpoint's flow id
  int32_t endpoint = 0;  // an endpoint_role
  int32_t type = 0;      // a report_kind
  timestamp begin;       // start of the period covered
  timestamp end;         // end of the period (when the report was made)
  uint64_t bytes_read = 0;
  uint64_t bytes_written = 0;
  uint32_t request_blocks_read = 0;
  uint32_t request_blocks_written = 0;
  uint32_t response_blocks_read = 0;
  uint32_t response_blocks_written = 0;
  double iat_min = statistics_minimum_start;  // seconds, inter-arrival time of requests
  double iat_max = statistics_maximum_start;
  double iat_sum = 0;
  double delay_min = statistics_minimum_start;  // seconds, one-way delay of requests
  double delay_max = statistics_maximum_start;
  double delay_sum = 0;
  double rtt_min = statistics_minimum_start;  // seconds, round-trip time from responses
  double rtt_max = statistics_maximum_start;
  double rtt_sum = 0;
  tcp_snapshot tcp;       // the kernel's TCP information at the end of the period
  tcp_counters counters;  // at the end of the period
  int32_t pmtu = 0;       // bytes, path MTU of the test socket
  int32_t imtu = 0;       // bytes, interface MTU; final reports only
  int32_t status = 0;     // read letter in bits 8 to 15, write letter in bits 0 to 7
};

}  // namespace tarnstock
