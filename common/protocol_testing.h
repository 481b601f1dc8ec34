// Fixtures of the protocol's tests: values as XML text and back, as they
// travel, and settings, targets and reports in which every field has a
// value of its own, so that a field that travels in another's place or not
// at all shows.
//
// Thread safety: every function works on its arguments only.
#pragma once

#include <xmlrpc-c/base.h>

#include <cstring>
#include <string>

#include "common/protocol.h"
#include "common/records.h"

namespace tarnstock {

// The value as XML text, the way it goes out in a call or response.
inline std::string serialized(xmlrpc_env* env, xmlrpc_value* value) {
  xmlrpc_mem_block* block = xmlrpc_mem_block_new(env, 0);
  if (env->fault_occurred) return {};
  xmlrpc_serialize_value(env, block, value);
  std::string text(static_cast<const char*>(xmlrpc_mem_block_contents(block)),
                   xmlrpc_mem_block_size(block));
  xmlrpc_mem_block_free(block);
  return text;
}

// The value after a trip through XML text, as the other side sees it.
inline unique_value through_wire(xmlrpc_env* env, xmlrpc_value* value) {
  const std::string text = serialized(env, value);
  xmlrpc_value* parsed = nullptr;
  if (!env->fault_occurred) xmlrpc_parse_value_xml(env, text.data(), text.size(), &parsed);
  return unique_value(env->fault_occurred ? nullptr : parsed);
}

// Settings in which every number differs from every other one.
inline flow_params distinct_settings() {
  flow_params s;
  std::strcpy(s.bind_address, "192.0.2.7");
  s.flow_id = 17;
  s.write_delay = 0.25;
  s.read_delay = 0.5;
  s.write_duration = 10.75;
  s.read_duration = 11.125;
  s.reporting_interval = 0.05;
  s.requested_send_buffer_size = 65536;
  s.requested_read_buffer_size = 131072;
  s.maximum_block_size = 8192;
  s.traffic_dump = 1;
  s.route_record = 1;
  s.shutdown = 1;
  s.write_rate = 1250000;
  s.random_seed = -123456789;
  s.byte_counting = 1;
  s.cork = 3;
  s.nonagle = 4;
  std::strcpy(s.cc_alg, "reno");
  s.elcn = 5;
  s.lcd = 6;
  s.mtcp = 7;
  s.dscp = 46;
  s.ipmtudiscover = 8;
  s.request_size = {distribution_normal, 4096.5, 12.25};
  s.response_size = {distribution_weibull, 512.75, 2.5};
  s.gap = {distribution_pareto, 0.01, 1.5};
  s.num_extra_socket_options = 3;
  s.extra_socket_options[0] = {level_tcp, 13, 4, {1, 2, 3, 4}};
  s.extra_socket_options[1] = {level_socket, 9, 0, {}};
  s.extra_socket_options[2] = {level_ip, 21, extra_socket_option_value_size, {}};
  for (int i = 0; i < extra_socket_option_value_size; ++i) {
    s.extra_socket_options[2].value[i] = static_cast<unsigned char>(200 + i);
  }
  return s;
}

inline source_target distinct_target() {
  source_target t;
  std::strcpy(t.destination_address, "2001:db8::9");
  t.destination_port = 40123;
  t.late_connect = 2;
  return t;
}

// The kernel snapshot values in the order in which the report record once
// listed them, the order in which the fixtures give them their values.
constexpr uint32_t tcp_snapshot::*snapshot_fields_in_record_order[] = {
    &tcp_snapshot::tcpi_snd_cwnd,    &tcp_snapshot::tcpi_snd_ssthresh,
    &tcp_snapshot::tcpi_unacked,     &tcp_snapshot::tcpi_sacked,
    &tcp_snapshot::tcpi_lost,        &tcp_snapshot::tcpi_retrans,
    &tcp_snapshot::tcpi_retransmits, &tcp_snapshot::tcpi_fackets,
    &tcp_snapshot::tcpi_reordering,  &tcp_snapshot::tcpi_rtt,
    &tcp_snapshot::tcpi_rttvar,      &tcp_snapshot::tcpi_rto,
    &tcp_snapshot::tcpi_backoff,     &tcp_snapshot::tcpi_snd_mss,
    &tcp_snapshot::tcpi_ca_state,
};

// A report in which every field differs, with unsigned values past the int
// range and a timestamp before 1970.
inline report_record distinct_report() {
  report_record r;
  r.id = 42;
  r.endpoint = endpoint_destination;
  r.type = report_kind_final;
  r.begin = {-2, 123456789};
  r.end = {1700000001, 987654321};
  r.bytes_read = 5000000000u;
  r.bytes_written = 0xffffffff00000003u;
  r.request_blocks_read = 3000000000u;
  r.request_blocks_written = 7;
  r.response_blocks_read = 8;
  r.response_blocks_written = 9;
  r.iat_min = 0.001;
  r.iat_max = 0.002;
  r.iat_sum = 0.25;
  r.delay_min = 0.003;
  r.delay_max = 0.004;
  r.delay_sum = 0.5;
  r.rtt_min = 0.005;
  r.rtt_max = 0.006;
  r.rtt_sum = 0.75;
  uint32_t value = 4000000000u;
  for (auto field : snapshot_fields_in_record_order) {
    r.tcp.*field = value++;
  }
  r.counters.total_retrans = 4000000100u;
  r.counters.bytes_retrans = 0x123456789abu;
  r.counters.delivery_rate = 5000000000u;
  r.counters.min_rtt = 3000000000u;
  r.counters.known = tcp_counters_all;
  r.pmtu = 1500;
  r.imtu = 9000;
  r.status = ('d' << 8) | 'n';
  return r;
}

}  // namespace tarnstock
