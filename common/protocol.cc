#include "common/protocol.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "common/text_escape.h"
#include "common/text_format.h"
#include "common/wire_format.h"

namespace tarnstock {

namespace {

// The decomposer stores "i" into an xmlrpc_int32 and "b" into an
// xmlrpc_bool; the record fields are decoded in place, so their types must
// be the same.
static_assert(std::is_same_v<xmlrpc_int32, int32_t>);
static_assert(std::is_same_v<xmlrpc_bool, int32_t>);

// Every member of the add_flow_ calls, in wire order: M(struct, name, type,
// place). The type is the library's format letter: s a text, i an int, b a
// flag (an int, 0 or 1, in the record), d a double, A the array of extra
// socket options. The place names where the member is taken from and
// decoded into: settings (the flow_params), target (the source_target of
// struct 15, which add_flow_source alone carries) or texts (the texts and
// the array, which a decoded call keeps apart until they are checked).
#define TARNSTOCK_ADD_FLOW_MEMBERS(M)                                                    \
  M(0, bind_address, s, texts.bind_address)                                              \
  M(1, flow_id, i, settings.flow_id)                                                     \
  M(2, write_delay, d, settings.write_delay)                                             \
  M(2, write_duration, d, settings.write_duration)                                       \
  M(2, read_delay, d, settings.read_delay)                                               \
  M(2, read_duration, d, settings.read_duration)                                         \
  M(2, reporting_interval, d, settings.reporting_interval)                               \
  M(3, requested_send_buffer_size, i, settings.requested_send_buffer_size)               \
  M(3, requested_read_buffer_size, i, settings.requested_read_buffer_size)               \
  M(4, maximum_block_size, i, settings.maximum_block_size)                               \
  M(5, traffic_dump, b, settings.traffic_dump)                                           \
  M(5, so_debug, b, settings.so_debug)                                                   \
  M(5, route_record, b, settings.route_record)                                           \
  M(5, pushy, b, settings.pushy)                                                         \
  M(5, shutdown, b, settings.shutdown)                                                   \
  M(6, write_rate, i, settings.write_rate)                                               \
  M(6, random_seed, i, settings.random_seed)                                             \
  M(7, traffic_generation_request_distribution, i, settings.request_size.distribution)   \
  M(7, traffic_generation_request_param_one, d, settings.request_size.param_one)         \
  M(7, traffic_generation_request_param_two, d, settings.request_size.param_two)         \
  M(8, traffic_generation_response_distribution, i, settings.response_size.distribution) \
  M(8, traffic_generation_response_param_one, d, settings.response_size.param_one)       \
  M(8, traffic_generation_response_param_two, d, settings.response_size.param_two)       \
  M(9, traffic_generation_gap_distribution, i, settings.gap.distribution)                \
  M(9, traffic_generation_gap_param_one, d, settings.gap.param_one)                      \
  M(9, traffic_generation_gap_param_two, d, settings.gap.param_two)                      \
  M(10, flow_control, b, settings.flow_control)                                          \
  M(10, byte_counting, b, settings.byte_counting)                                        \
  M(10, cork, i, settings.cork)                                                          \
  M(10, nonagle, i, settings.nonagle)                                                    \
  M(11, cc_alg, s, texts.cc_alg)                                                         \
  M(12, elcn, i, settings.elcn)                                                          \
  M(12, lcd, i, settings.lcd)                                                            \
  M(12, mtcp, i, settings.mtcp)                                                          \
  M(12, dscp, i, settings.dscp)                                                          \
  M(12, ipmtudiscover, i, settings.ipmtudiscover)                                        \
  M(13, dump_prefix, s, texts.dump_prefix)                                               \
  M(14, num_extra_socket_options, i, settings.num_extra_socket_options)                  \
  M(14, extra_socket_options, A, texts.extra_socket_options)                             \
  M(15, destination_address, s, texts.destination_address)                               \
  M(15, destination_port, i, target.destination_port)                                    \
  M(15, late_connect, i, target.late_connect)

constexpr wire_member add_flow_members[] = {
#define TARNSTOCK_ADD_FLOW_WIRE(wire_struct, name, type, place) {wire_struct, #type[0]},
    TARNSTOCK_ADD_FLOW_MEMBERS(TARNSTOCK_ADD_FLOW_WIRE)
#undef TARNSTOCK_ADD_FLOW_WIRE
};

// add_flow_destination carries structs 0 to 14, add_flow_source also 15.
constexpr int add_flow_destination_structs = 15;
constexpr int add_flow_source_structs = 16;
constexpr wire_format add_flow_destination_read_format =
    format_of(add_flow_members, add_flow_destination_structs, true);
constexpr wire_format add_flow_source_read_format =
    format_of(add_flow_members, add_flow_source_structs, true);
constexpr wire_format add_flow_destination_build_format =
    format_of(add_flow_members, add_flow_destination_structs, false);
constexpr wire_format add_flow_source_build_format =
    format_of(add_flow_members, add_flow_source_structs, false);

// The members of an add_flow_ call that travel as library values of their
// own: its texts and the array of extra socket options.
struct add_flow_texts {
  const char* bind_address = nullptr;
  const char* cc_alg = nullptr;
  const char* dump_prefix = nullptr;
  const char* destination_address = nullptr;
  xmlrpc_value* extra_socket_options = nullptr;
};

// One element of extra_socket_options before its base64 "value" is added.
constexpr const char* extra_option_build_format = "{s:i,s:i}";

// The members of a report as the formats name them; the cumulative counters
// are no part of them (they travel only while known).
constexpr wire_member report_members[] = {
#define TARNSTOCK_REPORT_WIRE(wire_struct, name, codec, ...) \
  {wire_struct, std::is_same_v<wire_type_##codec, double> ? 'd' : 'i'},
#define TARNSTOCK_REPORT_WIRE_SNAPSHOT(wire_struct, ...) {wire_struct, 'i'},
    TARNSTOCK_REPORT_MEMBERS(TARNSTOCK_REPORT_WIRE, TARNSTOCK_REPORT_WIRE_SNAPSHOT,
                             TARNSTOCK_LAYOUT_SKIP)
#undef TARNSTOCK_REPORT_WIRE_SNAPSHOT
#undef TARNSTOCK_REPORT_WIRE
};
constexpr int report_structs = 9;
constexpr wire_format report_build_format = format_of(report_members, report_structs, false);
constexpr wire_format report_read_format = format_of(report_members, report_structs, true);

// start_flows and stop_flow parameters.
constexpr const char* single_int_read_format = "({s:i,*})";
constexpr const char* single_int_build_format = "({s:i})";

// Replies as built and as read.
constexpr const char* destination_reply_build_format = "{s:i,s:i,s:i,s:i}";
constexpr const char* destination_reply_read_format = "{s:i,s:i,s:i,s:i,*}";
constexpr const char* source_reply_build_format = "{s:i,s:s,s:i,s:i}";
constexpr const char* source_reply_read_format = "{s:i,s:i,s:i,*}";
constexpr const char* version_reply_build_format = "{s:s,s:i,s:s,s:s}";
constexpr const char* version_reply_read_format = "{s:s,s:i,s:s,s:s,*}";
constexpr const char* status_reply_build_format = "{s:i,s:i}";
constexpr const char* status_reply_read_format = "{s:i,s:i,*}";
constexpr const char* uuid_reply_build_format = "{s:s}";
constexpr const char* uuid_reply_read_format = "{s:s,*}";

// Takes over a text the decomposer allocated. Only for a decomposition that
// succeeded: after a fault the library has already freed what it decoded
// and the pointer dangles.
std::string take_text(const char* text) {
  std::string result(text);
  std::free(const_cast<char*>(text));
  return result;
}

// A fixed text field as a terminated text, even when the field is full.
template <size_t size>
std::string field_text(const char (&field)[size]) {
  return std::string(field, strnlen(field, size));
}

// xmlrpc_build_value leaves its result undefined after a fault (xmlrpc-c
// 1.33 hands back whatever its result variable held, having released what
// it built), so every builder passes its result through here and hands out
// none instead.
xmlrpc_value* built_or_none(xmlrpc_env* env, xmlrpc_value* value) {
  return env->fault_occurred ? nullptr : value;
}

// An add_flow_ member as the builder takes it, by its type letter. The
// library keeps a boolean's int as given; sending 0 or 1 makes a flag read
// back in-process equal to one read from the wire.
const char* add_flow_wire_s(const char* text) { return text; }
int32_t add_flow_wire_i(int32_t value) { return value; }
xmlrpc_bool add_flow_wire_b(int32_t value) { return value != 0; }
double add_flow_wire_d(double value) { return value; }
xmlrpc_value* add_flow_wire_A(xmlrpc_value* array) { return array; }

// --- extra socket options -------------------------------------------------

xmlrpc_value* build_extra_socket_option(xmlrpc_env* env, const extra_socket_option& option) {
  unique_value element(
      built_or_none(env, xmlrpc_build_value(env, extra_option_build_format, "level", option.level,
                                            "optname", option.optname)));
  if (env->fault_occurred) return nullptr;
  const size_t length = static_cast<size_t>(
      std::clamp(option.optlen, int32_t{0}, int32_t{extra_socket_option_value_size}));
  unique_value value(xmlrpc_base64_new(env, length, option.value));
  if (env->fault_occurred) return nullptr;
  xmlrpc_struct_set_value(env, element.get(), "value", value.get());
  if (env->fault_occurred) return nullptr;
  return element.release();
}

// The array of the used entries (at most ten, whatever the count says).
xmlrpc_value* build_extra_socket_options(xmlrpc_env* env, const flow_params& settings) {
  unique_value array(xmlrpc_array_new(env));
  if (env->fault_occurred) return nullptr;
  const int used = std::clamp(settings.num_extra_socket_options, 0, max_extra_socket_options);
  for (int i = 0; i < used; ++i) {
    unique_value element(build_extra_socket_option(env, settings.extra_socket_options[i]));
    if (env->fault_occurred) return nullptr;
    xmlrpc_array_append_item(env, array.get(), element.get());
    if (env->fault_occurred) return nullptr;
  }
  return array.release();
}

// Reads the int member key of a struct; false with the library's fault.
bool read_int_member(xmlrpc_env* env, xmlrpc_value* structure, const char* key, int32_t& out) {
  xmlrpc_value* member = nullptr;
  xmlrpc_struct_read_value(env, structure, key, &member);
  if (env->fault_occurred) return false;
  unique_value owner(member);
  xmlrpc_read_int(env, member, &out);
  return !env->fault_occurred;
}

extra_options_result decode_extra_socket_option(xmlrpc_env* env, xmlrpc_value* element,
                                                extra_socket_option& option) {
  if (!read_int_member(env, element, "level", option.level) ||
      !read_int_member(env, element, "optname", option.optname)) {
    return extra_options_fault;
  }
  xmlrpc_value* member = nullptr;
  xmlrpc_struct_read_value(env, element, "value", &member);
  if (env->fault_occurred) return extra_options_fault;
  unique_value owner(member);
  size_t length = 0;
  const unsigned char* bytes = nullptr;
  xmlrpc_read_base64(env, member, &length, &bytes);
  if (env->fault_occurred) return extra_options_fault;
  const bool fits = length <= static_cast<size_t>(extra_socket_option_value_size);
  if (fits) {
    std::memcpy(option.value, bytes, length);
    option.optlen = static_cast<int32_t>(length);
  }
  std::free(const_cast<unsigned char*>(bytes));
  return fits ? extra_options_ok : extra_options_too_long;
}

// --- reports ---------------------------------------------------------------

double wire_encode_real(double field) { return wire_double(field); }

// A report's wire values but the cumulative counters', one field per member.
struct report_wire {
#define TARNSTOCK_WIRE_FIELD(wire_struct, name, codec, field) wire_type_##codec name;
#define TARNSTOCK_WIRE_SNAPSHOT_FIELD(wire_struct, name, ...) wire_type_whole name;
  TARNSTOCK_REPORT_MEMBERS(TARNSTOCK_WIRE_FIELD, TARNSTOCK_WIRE_SNAPSHOT_FIELD,
                           TARNSTOCK_LAYOUT_SKIP)
#undef TARNSTOCK_WIRE_SNAPSHOT_FIELD
#undef TARNSTOCK_WIRE_FIELD
};

void report_from_wire(const report_wire& w, report_record& r) {
#define TARNSTOCK_FROM_WIRE(wire_struct, name, codec, field) wire_decode_##codec(w.name, r.field);
#define TARNSTOCK_SNAPSHOT_FROM_WIRE(wire_struct, name, ...) wire_decode_whole(w.name, r.tcp.name);
  TARNSTOCK_REPORT_MEMBERS(TARNSTOCK_FROM_WIRE, TARNSTOCK_SNAPSHOT_FROM_WIRE, TARNSTOCK_LAYOUT_SKIP)
#undef TARNSTOCK_SNAPSHOT_FROM_WIRE
#undef TARNSTOCK_FROM_WIRE
}

// The report struct that carries the cumulative TCP counters, after the
// last kernel snapshot values.
constexpr int report_counters_struct = 7;
#define TARNSTOCK_COUNTER_IN_ITS_STRUCT(wire_struct, name, ...) \
  static_assert(wire_struct == report_counters_struct);
TARNSTOCK_REPORT_MEMBERS(TARNSTOCK_LAYOUT_SKIP, TARNSTOCK_LAYOUT_SKIP,
                         TARNSTOCK_COUNTER_IN_ITS_STRUCT)
#undef TARNSTOCK_COUNTER_IN_ITS_STRUCT

// The wire names of get_status's count of dropped interval reports.
constexpr const char* dropped_high_key = "dropped_interval_reports_high";
constexpr const char* dropped_low_key = "dropped_interval_reports_low";

void struct_add_int(xmlrpc_env* env, xmlrpc_value* structure, const char* key, int32_t value) {
  if (env->fault_occurred) return;
  unique_value member(xmlrpc_int_new(env, value));
  if (env->fault_occurred) return;
  xmlrpc_struct_set_value(env, structure, key, member.get());
}

void struct_add_counter(xmlrpc_env* env, xmlrpc_value* structure, const char* high_key,
                        const char* low_key, uint64_t counter) {
  int32_t high = 0;
  int32_t low = 0;
  split_counter(counter, high, low);
  struct_add_int(env, structure, high_key, high);
  struct_add_int(env, structure, low_key, low);
}

// Adds the known counters to the counters struct of a built report. An
// unknown counter is left out rather than sent as 0, so that the
// controller can tell the two apart.
void build_report_counters(xmlrpc_env* env, xmlrpc_value* report, const tcp_counters& c) {
  if (c.known == 0) return;
  xmlrpc_value* raw_group = nullptr;
  xmlrpc_array_read_item(env, report, report_counters_struct, &raw_group);
  if (env->fault_occurred) return;
  const unique_value group(raw_group);
#define TARNSTOCK_ADD_COUNTER(wire_struct, name, codec, field, bit) \
  if ((c.known & (bit)) != 0) struct_add_int(env, group.get(), #name, wire_encode_##codec(c.field));
  TARNSTOCK_REPORT_MEMBERS(TARNSTOCK_LAYOUT_SKIP, TARNSTOCK_LAYOUT_SKIP, TARNSTOCK_ADD_COUNTER)
#undef TARNSTOCK_ADD_COUNTER
}

// Reads the int member key when the struct has one. Returns whether it
// was found and read; a member that is no int leaves a fault in env.
bool find_int_member(xmlrpc_env* env, xmlrpc_value* structure, const char* key, int32_t& out) {
  if (env->fault_occurred) return false;
  xmlrpc_value* member = nullptr;
  xmlrpc_struct_find_value(env, structure, key, &member);
  if (env->fault_occurred || member == nullptr) return false;
  const unique_value owner(member);
  xmlrpc_read_int(env, member, &out);
  return !env->fault_occurred;
}

// A 64-bit counter is known only with both its halves.
bool find_counter_members(xmlrpc_env* env, xmlrpc_value* structure, const char* high_key,
                          const char* low_key, uint64_t& out) {
  int32_t high = 0;
  int32_t low = 0;
  if (!find_int_member(env, structure, high_key, high)) return false;
  if (!find_int_member(env, structure, low_key, low)) return false;
  out = join_counter(high, low);
  return true;
}

// Reads the counters a report carries; each one it lacks stays unknown (and
// 0). The members of a counter are looked up in order until one is missing.
void decode_report_counters(xmlrpc_env* env, xmlrpc_value* item, tcp_counters& c) {
  c = tcp_counters{};
  xmlrpc_value* raw_group = nullptr;
  xmlrpc_array_read_item(env, item, report_counters_struct, &raw_group);
  if (env->fault_occurred) return;
  const unique_value group(raw_group);
  uint32_t missing = 0;  // tcp_counter_bit flags of counters with a member missing
  int32_t value = 0;
#define TARNSTOCK_READ_COUNTER(wire_struct, name, codec, field, bit) \
  c.known |= (bit);                                                  \
  if ((missing & (bit)) == 0) {                                      \
    if (find_int_member(env, group.get(), #name, value)) {           \
      wire_decode_##codec(value, c.field);                           \
    } else {                                                         \
      missing |= (bit);                                              \
    }                                                                \
  }
  TARNSTOCK_REPORT_MEMBERS(TARNSTOCK_LAYOUT_SKIP, TARNSTOCK_LAYOUT_SKIP, TARNSTOCK_READ_COUNTER)
#undef TARNSTOCK_READ_COUNTER
  c.known &= ~missing;
#define TARNSTOCK_FORGET_UNKNOWN(wire_struct, name, codec, field, bit) \
  if ((c.known & (bit)) == 0) c.field = 0;
  TARNSTOCK_REPORT_MEMBERS(TARNSTOCK_LAYOUT_SKIP, TARNSTOCK_LAYOUT_SKIP, TARNSTOCK_FORGET_UNKNOWN)
#undef TARNSTOCK_FORGET_UNKNOWN
}

}  // namespace

std::string fault_text(const xmlrpc_env& env) {
  return env.fault_string != nullptr ? text_escape(env.fault_string) : std::string();
}

std::string rpc_url(const char* host, int port, bool ipv6) {
  std::string url;
  if (ipv6) {
    append_format(url, "http://[%s]:%d/RPC2", host, port);
  } else {
    append_format(url, "http://%s:%d/RPC2", host, port);
  }
  return url;
}

bool protocol_text_valid(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  fault_state fault;
  xmlrpc_validate_utf8(&fault.env, text.data(), text.size());
  return !fault.env.fault_occurred;
}

void split_counter(uint64_t counter, int32_t& high, int32_t& low) {
  high = wire_encode_high(counter);
  low = wire_encode_low(counter);
}

uint64_t join_counter(int32_t high, int32_t low) {
  uint64_t counter = 0;
  wire_decode_high(high, counter);
  wire_decode_low(low, counter);
  return counter;
}

double wire_double(double value) {
  if (std::isnan(value)) return 0;
  if (std::isinf(value)) return value > 0 ? DBL_MAX : -DBL_MAX;
  return value;
}

// --- add_flow_destination / add_flow_source ----------------------------

void decode_add_flow_call(xmlrpc_env* env, xmlrpc_value* params, bool with_target,
                          add_flow_call& out) {
  flow_params& settings = out.settings;
  source_target& target = out.target;
  add_flow_texts texts;
  // One argument list serves both formats: without the target's struct the
  // decomposer stops before its three pairs, and C ignores unread variadic
  // arguments.
  const char* format =
      with_target ? add_flow_source_read_format.text : add_flow_destination_read_format.text;
#define TARNSTOCK_READ_ARGUMENT(wire_struct, name, type, place) , #name, &place
  xmlrpc_decompose_value(env, params, format TARNSTOCK_ADD_FLOW_MEMBERS(TARNSTOCK_READ_ARGUMENT));
#undef TARNSTOCK_READ_ARGUMENT
  if (env->fault_occurred) return;  // the library has released what it decoded
  out.bind_address = take_text(texts.bind_address);
  out.cc_alg = take_text(texts.cc_alg);
  out.dump_prefix = take_text(texts.dump_prefix);
  if (with_target) out.destination_address = take_text(texts.destination_address);
  out.extra_socket_options.reset(texts.extra_socket_options);
  out.extra_socket_option_count = xmlrpc_array_size(env, texts.extra_socket_options);
}

extra_options_result decode_extra_socket_options(xmlrpc_env* env, xmlrpc_value* array, int count,
                                                 flow_params& settings) {
  if (count > max_extra_socket_options) {
    // The handlers refuse such a count first; this only guards the record.
    xmlrpc_env_set_fault_formatted(env, XMLRPC_INDEX_ERROR, "More than %d extra socket options",
                                   max_extra_socket_options);
    return extra_options_fault;
  }
  for (int i = 0; i < count; ++i) {
    xmlrpc_value* element = nullptr;
    xmlrpc_array_read_item(env, array, static_cast<unsigned>(i), &element);
    if (env->fault_occurred) return extra_options_fault;
    unique_value owner(element);
    const extra_options_result result =
        decode_extra_socket_option(env, element, settings.extra_socket_options[i]);
    if (result != extra_options_ok) return result;
  }
  return extra_options_ok;
}

xmlrpc_value* build_add_flow_call(xmlrpc_env* env, const flow_params& settings,
                                  const source_target* target_or_none, const char* dump_prefix) {
  unique_value options(build_extra_socket_options(env, settings));
  if (env->fault_occurred) return nullptr;
  const source_target no_target;
  const source_target& target = target_or_none != nullptr ? *target_or_none : no_target;
  const std::string bind_address = field_text(settings.bind_address);
  const std::string cc_alg = field_text(settings.cc_alg);
  const std::string destination_address = field_text(target.destination_address);
  add_flow_texts texts;
  texts.bind_address = bind_address.c_str();
  texts.cc_alg = cc_alg.c_str();
  texts.dump_prefix = dump_prefix != nullptr ? dump_prefix : "";
  texts.destination_address = destination_address.c_str();
  texts.extra_socket_options = options.get();
  // As in decoding, the destination's format leaves the target's pairs
  // unread.
  const char* format = target_or_none != nullptr ? add_flow_source_build_format.text
                                                 : add_flow_destination_build_format.text;
#define TARNSTOCK_BUILD_ARGUMENT(wire_struct, name, type, place) \
  , #name, add_flow_wire_##type(place)
  xmlrpc_value* value =
      xmlrpc_build_value(env, format TARNSTOCK_ADD_FLOW_MEMBERS(TARNSTOCK_BUILD_ARGUMENT));
#undef TARNSTOCK_BUILD_ARGUMENT
  return built_or_none(env, value);
}

// --- other calls -----------------------------------------------------------

xmlrpc_value* build_start_flows_call(xmlrpc_env* env, int32_t start_timestamp) {
  return built_or_none(
      env, xmlrpc_build_value(env, single_int_build_format, "start_timestamp", start_timestamp));
}

xmlrpc_value* build_stop_flow_call(xmlrpc_env* env, int32_t flow_id) {
  return built_or_none(env, xmlrpc_build_value(env, single_int_build_format, "flow_id", flow_id));
}

int32_t decode_start_flows_call(xmlrpc_env* env, xmlrpc_value* params) {
  int32_t start_timestamp = 0;
  xmlrpc_decompose_value(env, params, single_int_read_format, "start_timestamp", &start_timestamp);
  return start_timestamp;
}

int32_t decode_stop_flow_call(xmlrpc_env* env, xmlrpc_value* params) {
  int32_t flow_id = 0;
  xmlrpc_decompose_value(env, params, single_int_read_format, "flow_id", &flow_id);
  return flow_id;
}

// --- replies -------------------------------------------------------------

xmlrpc_value* build_destination_reply(xmlrpc_env* env, const destination_reply& reply) {
  return built_or_none(
      env, xmlrpc_build_value(env, destination_reply_build_format, "flow_id", reply.flow_id,
                              "listen_data_port", reply.listen_data_port,
                              "real_listen_send_buffer_size", reply.real_listen_send_buffer_size,
                              "real_listen_read_buffer_size", reply.real_listen_read_buffer_size));
}

xmlrpc_value* build_source_reply(xmlrpc_env* env, const source_reply& reply) {
  return built_or_none(
      env,
      xmlrpc_build_value(env, source_reply_build_format, "flow_id", reply.flow_id, "cc_alg",
                         reply.cc_alg.c_str(), "real_send_buffer_size", reply.real_send_buffer_size,
                         "real_read_buffer_size", reply.real_read_buffer_size));
}

xmlrpc_value* build_version_reply(xmlrpc_env* env, const version_reply& reply) {
  return built_or_none(
      env, xmlrpc_build_value(env, version_reply_build_format, "version", reply.version.c_str(),
                              "api_version", reply.api_version, "os_name", reply.os_name.c_str(),
                              "os_release", reply.os_release.c_str()));
}

xmlrpc_value* build_status_reply(xmlrpc_env* env, const status_reply& reply) {
  unique_value built(
      built_or_none(env, xmlrpc_build_value(env, status_reply_build_format, "started",
                                            reply.started, "num_flows", reply.num_flows)));
  struct_add_counter(env, built.get(), dropped_high_key, dropped_low_key,
                     reply.dropped_interval_reports);
  return env->fault_occurred ? nullptr : built.release();
}

xmlrpc_value* build_uuid_reply(xmlrpc_env* env, const char* server_uuid) {
  return built_or_none(
      env, xmlrpc_build_value(env, uuid_reply_build_format, "server_uuid", server_uuid));
}

void decode_destination_reply(xmlrpc_env* env, xmlrpc_value* value, destination_reply& out) {
  xmlrpc_decompose_value(env, value, destination_reply_read_format, "flow_id", &out.flow_id,
                         "listen_data_port", &out.listen_data_port, "real_listen_send_buffer_size",
                         &out.real_listen_send_buffer_size, "real_listen_read_buffer_size",
                         &out.real_listen_read_buffer_size);
}

void decode_source_reply(xmlrpc_env* env, xmlrpc_value* value, source_reply& out) {
  xmlrpc_decompose_value(env, value, source_reply_read_format, "flow_id", &out.flow_id,
                         "real_send_buffer_size", &out.real_send_buffer_size,
                         "real_read_buffer_size", &out.real_read_buffer_size);
}

void decode_version_reply(xmlrpc_env* env, xmlrpc_value* value, version_reply& out) {
  const char* version = nullptr;
  const char* os_name = nullptr;
  const char* os_release = nullptr;
  xmlrpc_decompose_value(env, value, version_reply_read_format, "version", &version, "api_version",
                         &out.api_version, "os_name", &os_name, "os_release", &os_release);
  if (env->fault_occurred) return;
  out.version = take_text(version);
  out.os_name = take_text(os_name);
  out.os_release = take_text(os_release);
}

void decode_status_reply(xmlrpc_env* env, xmlrpc_value* value, status_reply& out) {
  xmlrpc_decompose_value(env, value, status_reply_read_format, "started", &out.started, "num_flows",
                         &out.num_flows);
  out.dropped_known = find_counter_members(env, value, dropped_high_key, dropped_low_key,
                                           out.dropped_interval_reports);
}

void decode_uuid_reply(xmlrpc_env* env, xmlrpc_value* value, std::string& server_uuid) {
  const char* text = nullptr;
  xmlrpc_decompose_value(env, value, uuid_reply_read_format, "server_uuid", &text);
  if (env->fault_occurred) return;
  server_uuid = take_text(text);
}

// --- reports ---------------------------------------------------------------

xmlrpc_value* build_report(xmlrpc_env* env, const report_record& report) {
#define TARNSTOCK_BUILD_ARGUMENT(wire_struct, name, codec, field) \
  , #name, wire_encode_##codec(report.field)
#define TARNSTOCK_BUILD_SNAPSHOT_ARGUMENT(wire_struct, name, ...) \
  , #name, wire_encode_whole(report.tcp.name)
  xmlrpc_value* value = xmlrpc_build_value(
      env, report_build_format.text TARNSTOCK_REPORT_MEMBERS(
               TARNSTOCK_BUILD_ARGUMENT, TARNSTOCK_BUILD_SNAPSHOT_ARGUMENT, TARNSTOCK_LAYOUT_SKIP));
#undef TARNSTOCK_BUILD_SNAPSHOT_ARGUMENT
#undef TARNSTOCK_BUILD_ARGUMENT
  // The library leaves the value undefined when it faults: own it only after.
  unique_value built(built_or_none(env, value));
  if (!built) return nullptr;
  build_report_counters(env, built.get(), report.counters);
  return env->fault_occurred ? nullptr : built.release();
}

void decode_report(xmlrpc_env* env, xmlrpc_value* item, report_record& out) {
  report_wire w{};
#define TARNSTOCK_READ_ARGUMENT(wire_struct, name, ...) , #name, &w.name
  xmlrpc_decompose_value(
      env, item,
      report_read_format.text TARNSTOCK_REPORT_MEMBERS(
          TARNSTOCK_READ_ARGUMENT, TARNSTOCK_READ_ARGUMENT, TARNSTOCK_LAYOUT_SKIP));
#undef TARNSTOCK_READ_ARGUMENT
  if (env->fault_occurred) return;
  tcp_counters counters;
  decode_report_counters(env, item, counters);
  if (env->fault_occurred) return;
  report_from_wire(w, out);
  out.counters = counters;
}

}  // namespace tarnstock
