// The control protocol between the controller (and the stop tool) and the
// daemons: XML-RPC over HTTP POST to /RPC2. This is the one definition of
// every parameter list, reply and report layout, used by the daemon to
// decode calls and build replies and by the clients to build calls and
// decode replies.
//
// add_flow_destination and add_flow_source take a sequence of structs, one
// per group of settings; a report is an array of nine structs, member by
// member as common/report_layout.h lists them. 64-bit byte counters travel
// as two ints (high and low 32 bits); unsigned 32-bit counters travel as
// ints with the same bits. Doubles are always finite on
// the wire: the library cannot serialise an infinite double and sends NaN as
// 0.
//
// Every build_ function returns a new value that the caller owns, or none
// with the library's fault in env.
//
// Thread safety: every function works on its arguments only.
#pragma once

#include <xmlrpc-c/base.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/records.h"

namespace tarnstock {

// The protocol revision this code speaks.
constexpr int32_t api_version = 3;
// Reports in one get_reports reply, at most.
constexpr int max_reports_per_reply = 50;
// Flow endpoints (sources and destinations) one daemon holds at once, at
// most.
constexpr int max_daemon_endpoints = 512;
// A daemon keeps this many interval reports queued, and this many more for
// each endpoint it holds: every endpoint reports once per interval, so a
// client that polls at the reporting interval finds room for sixteen
// intervals of every endpoint (0.8 s at the default interval: a controller
// that falls behind for that long, say on a host busy with the test's own
// traffic, loses nothing), and a daemon nobody polls keeps its memory
// bounded (some 2.5 MB at 512 endpoints). Final reports always get in.
constexpr int queued_interval_reports_base = 250;
constexpr int queued_interval_reports_per_endpoint = 16;

// The interval reports a daemon that holds endpoints endpoints keeps queued,
// at most, so what a client may find queued is bounded.
constexpr int64_t max_queued_interval_reports_for(int64_t endpoints) {
  return queued_interval_reports_base + queued_interval_reports_per_endpoint * endpoints;
}

// Owns one reference to an XML-RPC value.
struct value_release {
  void operator()(xmlrpc_value* value) const { xmlrpc_DECREF(value); }
};
using unique_value = std::unique_ptr<xmlrpc_value, value_release>;

// One XML-RPC fault state, set up on creation and cleaned on destruction, so
// that every call made with a fresh one starts without a fault.
struct fault_state {
  xmlrpc_env env;
  fault_state() { xmlrpc_env_init(&env); }
  ~fault_state() { xmlrpc_env_clean(&env); }
  fault_state(const fault_state&) = delete;
  fault_state& operator=(const fault_state&) = delete;
};

// Method names.
constexpr const char* method_add_flow_destination = "add_flow_destination";
constexpr const char* method_add_flow_source = "add_flow_source";
constexpr const char* method_start_flows = "start_flows";
constexpr const char* method_get_reports = "get_reports";
constexpr const char* method_stop_flow = "stop_flow";
constexpr const char* method_get_version = "get_version";
constexpr const char* method_get_status = "get_status";
constexpr const char* method_get_uuid = "get_uuid";

// Fault codes of the daemon's own refusals.
constexpr int fault_request_failed = -500;  // text: the worker's error
constexpr int fault_settings_incorrect = -501;
constexpr const char* settings_incorrect_text = "Flow settings incorrect";
constexpr const char* option_too_long_text = "Too long extra socket option length";

// The fault text in env, escaped with text_escape for printing or logging:
// a daemon chooses its fault texts, and the library's own may quote what a
// peer sent. "" when env holds none.
std::string fault_text(const xmlrpc_env& env);

// The URL of a daemon's XML-RPC endpoint: "http://host:port/RPC2", with the
// host in brackets when it is a numeric IPv6 address.
std::string rpc_url(const char* host, int port, bool ipv6);

// true when text can travel in a string member and arrive unchanged: valid
// UTF-8 without control characters. The library refuses to send other
// bytes, and sends control characters that the receiving parser refuses.
bool protocol_text_valid(std::string_view text);

// 64-bit counters on the wire.
void split_counter(uint64_t counter, int32_t& high, int32_t& low);
uint64_t join_counter(int32_t high, int32_t low);

// A double as it may travel: infinities become the largest finite value of
// their sign, NaN becomes 0.
double wire_double(double value);

// --- add_flow_destination / add_flow_source ----------------------------

// A decoded add_flow_ call: the settings with their texts still unchecked in
// length, and the undecoded extra_socket_options array.
struct add_flow_call {
  flow_params settings;  // texts not yet copied into the fixed fields
  source_target target;  // add_flow_source only; text not yet copied
  std::string bind_address;
  std::string cc_alg;
  std::string dump_prefix;
  std::string destination_address;
  unique_value extra_socket_options;  // the array as sent
  int extra_socket_option_count = 0;  // its length
};

// Daemon side: decodes the parameter array of add_flow_destination (with
// with_target false, groups 1 to 15) or add_flow_source (true, groups 1 to
// 16). A missing member or one of another type leaves the library's fault in
// env.
void decode_add_flow_call(xmlrpc_env* env, xmlrpc_value* params, bool with_target,
                          add_flow_call& out);

// The outcome of decoding the extra socket options.
enum extra_options_result {
  extra_options_ok,
  extra_options_fault,     // a library fault is left in env
  extra_options_too_long,  // a value decodes to more than 100 bytes
};

// Daemon side: decodes the first count elements of the array into
// settings.extra_socket_options (level, optname, value and its length).
extra_options_result decode_extra_socket_options(xmlrpc_env* env, xmlrpc_value* array, int count,
                                                 flow_params& settings);

// Client side: the parameter array of add_flow_destination (target none) or
// add_flow_source, with exactly the listed members in order. None with a
// fault in env.
xmlrpc_value* build_add_flow_call(xmlrpc_env* env, const flow_params& settings,
                                  const source_target* target, const char* dump_prefix);

// --- other calls -----------------------------------------------------------

// "({s:i})": the parameters of start_flows (start_timestamp) and stop_flow
// (flow_id).
xmlrpc_value* build_start_flows_call(xmlrpc_env* env, int32_t start_timestamp);
xmlrpc_value* build_stop_flow_call(xmlrpc_env* env, int32_t flow_id);

// Daemon side: the single int member of start_flows and stop_flow.
int32_t decode_start_flows_call(xmlrpc_env* env, xmlrpc_value* params);
int32_t decode_stop_flow_call(xmlrpc_env* env, xmlrpc_value* params);

// --- replies -------------------------------------------------------------

struct destination_reply {
  int32_t flow_id = 0;
  int32_t listen_data_port = 0;
  int32_t real_listen_send_buffer_size = 0;
  int32_t real_listen_read_buffer_size = 0;
};

struct source_reply {
  int32_t flow_id = 0;
  std::string cc_alg;  // built by the daemon; clients do not read it
  int32_t real_send_buffer_size = 0;
  int32_t real_read_buffer_size = 0;
};

struct version_reply {
  std::string version;
  int32_t api_version = 0;
  std::string os_name;
  std::string os_release;
};

struct status_reply {
  int32_t started = 0;
  int32_t num_flows = 0;
  // Interval reports dropped because the report queue was full, since the
  // daemon started; two ints on the wire (dropped_interval_reports_high and
  // _low). A daemon without the members leaves dropped_known false.
  uint64_t dropped_interval_reports = 0;
  bool dropped_known = false;
};

xmlrpc_value* build_destination_reply(xmlrpc_env* env, const destination_reply& reply);
xmlrpc_value* build_source_reply(xmlrpc_env* env, const source_reply& reply);
xmlrpc_value* build_version_reply(xmlrpc_env* env, const version_reply& reply);
xmlrpc_value* build_status_reply(xmlrpc_env* env, const status_reply& reply);
xmlrpc_value* build_uuid_reply(xmlrpc_env* env, const char* server_uuid);

void decode_destination_reply(xmlrpc_env* env, xmlrpc_value* value, destination_reply& out);
void decode_source_reply(xmlrpc_env* env, xmlrpc_value* value, source_reply& out);
void decode_version_reply(xmlrpc_env* env, xmlrpc_value* value, version_reply& out);
// A status reply's dropped count is known only with both its halves; a
// reply without them (an older daemon) leaves it unknown, one whose halves
// are no ints is a fault.
void decode_status_reply(xmlrpc_env* env, xmlrpc_value* value, status_reply& out);
void decode_uuid_reply(xmlrpc_env* env, xmlrpc_value* value, std::string& server_uuid);

// --- reports ---------------------------------------------------------------

// Daemon side: one report as its array of nine structs (common/report_layout.h).
// Timestamps travel as their low 32 bits, doubles through wire_double. The
// eighth struct carries, after the kernel snapshot values, each cumulative
// TCP counter that is known (tcpi_total_retrans, tcpi_bytes_retrans_high and
// _low, tcpi_delivery_rate_high and _low, tcpi_min_rtt); unknown ones are
// left out.
xmlrpc_value* build_report(xmlrpc_env* env, const report_record& report);

// Controller side: one report item; further members of each struct are
// ignored. Timestamps are widened with their sign. A cumulative counter the
// report lacks (an older daemon sends none) stays unknown in out.counters;
// one that is present but no int is a fault like any other member.
void decode_report(xmlrpc_env* env, xmlrpc_value* item, report_record& out);

}  // namespace tarnstock
