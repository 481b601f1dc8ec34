// Fuzzes the protocol decoders on values made in memory: the first byte
// picks a template, a value built by the protocol's own builders (every
// call, every reply, a get_reports reply with reports), and the rest of the
// input mutates it while it is copied: any node may be kept, replaced by a
// generated value of any type (i8 and nil included), dropped from its array
// or struct, renamed to another of the protocol's keys, or joined by extra
// members. Every decoder then runs on the result (protocol_decoders.h).
// Most of each value stays well-formed, so the decoders' deeper paths are
// reached far more often than from XML text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/protocol_decoders.h"

namespace tarnstock {
namespace {

constexpr int deepest_generated = 3;
constexpr int most_generated_items = 4;

struct templates {
  std::vector<unique_value> values;
  std::vector<std::string> keys;  // every struct key of every template
};

void require_built(xmlrpc_env* env, const char* what) { fuzz_require(!env->fault_occurred, what); }

void collect_keys(xmlrpc_value* value, std::vector<std::string>& keys) {
  fault_state fault;
  if (xmlrpc_value_type(value) == XMLRPC_TYPE_ARRAY) {
    const int size = xmlrpc_array_size(&fault.env, value);
    for (int i = 0; i < size; ++i) {
      xmlrpc_value* item = nullptr;
      xmlrpc_array_read_item(&fault.env, value, static_cast<unsigned>(i), &item);
      const unique_value owner(item);
      collect_keys(item, keys);
    }
  } else if (xmlrpc_value_type(value) == XMLRPC_TYPE_STRUCT) {
    const int size = xmlrpc_struct_size(&fault.env, value);
    for (int i = 0; i < size; ++i) {
      xmlrpc_value* key = nullptr;
      xmlrpc_value* member = nullptr;
      xmlrpc_struct_read_member(&fault.env, value, static_cast<unsigned>(i), &key, &member);
      const unique_value key_owner(key);
      const unique_value member_owner(member);
      const char* text = nullptr;
      xmlrpc_read_string(&fault.env, key, &text);
      keys.emplace_back(text);
      std::free(const_cast<char*>(text));
      collect_keys(member, keys);
    }
  }
  require_built(&fault.env, "the templates can be walked");
}

flow_params template_settings() {
  flow_params settings;
  std::strcpy(settings.bind_address, "192.0.2.7");
  std::strcpy(settings.cc_alg, "reno");
  settings.maximum_block_size = 8192;
  settings.num_extra_socket_options = 2;
  settings.extra_socket_options[0] = {level_tcp, 1, 4, {1, 0, 0, 0}};
  settings.extra_socket_options[1] = {level_socket, 9, 1, {7}};
  return settings;
}

templates make_templates() {
  templates made;
  fault_state fault;
  xmlrpc_env* env = &fault.env;
  const flow_params settings = template_settings();
  source_target target;
  std::strcpy(target.destination_address, "192.0.2.8");
  target.destination_port = 5000;
  made.values.emplace_back(build_add_flow_call(env, settings, nullptr, "prefix-"));
  made.values.emplace_back(build_add_flow_call(env, settings, &target, "prefix-"));
  made.values.emplace_back(build_start_flows_call(env, 1700000000));
  made.values.emplace_back(build_stop_flow_call(env, 3));
  made.values.emplace_back(build_destination_reply(env, destination_reply{0, 5000, 1, 2}));
  made.values.emplace_back(build_source_reply(env, source_reply{1, "reno", 3, 4}));
  made.values.emplace_back(build_version_reply(env, version_reply{"0.8.2", 3, "Linux", "6.1"}));
  made.values.emplace_back(build_status_reply(env, status_reply{0, 2}));
  made.values.emplace_back(build_uuid_reply(env, "0123456789abcdef0123456789abcdef"));
  require_built(env, "the templates build");
  // A get_reports reply: the more-flag, an interval report of flow 0's
  // source and a final report of flow 1's destination.
  report_record interval;
  interval.begin = {1700000000, 1};
  interval.end = {1700000000, 50000000};
  interval.bytes_written = 1 << 20;
  report_record final_report = interval;
  final_report.id = 3;
  final_report.endpoint = endpoint_destination;
  final_report.type = report_kind_final;
  unique_value reply(xmlrpc_array_new(env));
  const unique_value more(xmlrpc_int_new(env, 1));
  xmlrpc_array_append_item(env, reply.get(), more.get());
  for (const report_record* report : {&interval, &final_report}) {
    const unique_value item(build_report(env, *report));
    xmlrpc_array_append_item(env, reply.get(), item.get());
  }
  require_built(env, "the reports build");
  made.values.push_back(std::move(reply));
  for (const unique_value& value : made.values) collect_keys(value.get(), made.keys);
  return made;
}

const templates& the_templates() {
  static const templates made = make_templates();
  return made;
}

// A text of any ASCII characters, NUL and controls included: the library
// refuses to make a string that is not valid UTF-8.
std::string make_text(FuzzedDataProvider& input, size_t longest) {
  std::string text = input.ConsumeRandomLengthString(longest);
  for (char& c : text) c = static_cast<char>(c & 0x7f);
  return text;
}

// A struct key: one of the protocol's, or any text.
std::string make_key(FuzzedDataProvider& input) {
  const std::vector<std::string>& keys = the_templates().keys;
  if (input.ConsumeBool()) return make_text(input, 20);
  return keys[input.ConsumeIntegralInRange<size_t>(0, keys.size() - 1)];
}

xmlrpc_value* make_value(FuzzedDataProvider& input, int depth);

xmlrpc_value* make_array(FuzzedDataProvider& input, int depth) {
  fault_state fault;
  unique_value array(xmlrpc_array_new(&fault.env));
  const int count = input.ConsumeIntegralInRange(0, most_generated_items);
  for (int i = 0; i < count && depth < deepest_generated; ++i) {
    const unique_value item(make_value(input, depth + 1));
    xmlrpc_array_append_item(&fault.env, array.get(), item.get());
  }
  require_built(&fault.env, "a generated array builds");
  return array.release();
}

xmlrpc_value* make_struct(FuzzedDataProvider& input, int depth) {
  fault_state fault;
  unique_value structure(xmlrpc_struct_new(&fault.env));
  const int count = input.ConsumeIntegralInRange(0, most_generated_items);
  for (int i = 0; i < count && depth < deepest_generated; ++i) {
    const std::string key = make_key(input);
    const unique_value member(make_value(input, depth + 1));
    const unique_value key_value(xmlrpc_string_new_lp(&fault.env, key.size(), key.data()));
    xmlrpc_struct_set_value_v(&fault.env, structure.get(), key_value.get(), member.get());
  }
  require_built(&fault.env, "a generated struct builds");
  return structure.release();
}

// A value of any type the library knows.
xmlrpc_value* make_value(FuzzedDataProvider& input, int depth) {
  fault_state fault;
  xmlrpc_env* env = &fault.env;
  xmlrpc_value* value = nullptr;
  switch (input.ConsumeIntegralInRange(0, 9)) {
    case 0:
      value = xmlrpc_int_new(env, input.ConsumeIntegral<int32_t>());
      break;
    case 1:
      value = xmlrpc_bool_new(env, input.ConsumeIntegral<int32_t>());
      break;
    case 2: {
      // The library refuses to make an infinite or NaN double.
      const double number = input.ConsumeFloatingPoint<double>();
      value = xmlrpc_double_new(env, std::isfinite(number) ? number : 0);
      break;
    }
    case 3: {
      const std::string text = make_text(input, 64);
      value = xmlrpc_string_new_lp(env, text.size(), text.data());
      break;
    }
    case 4: {
      const std::vector<unsigned char> bytes =
          input.ConsumeBytes<unsigned char>(input.ConsumeIntegralInRange(0, 128));
      value = xmlrpc_base64_new(env, bytes.size(), bytes.data());
      break;
    }
    case 5:
      return make_array(input, depth);
    case 6:
      return make_struct(input, depth);
    case 7:
      value = xmlrpc_nil_new(env);
      break;
    case 8:
      value = xmlrpc_i8_new(env, input.ConsumeIntegral<int64_t>());
      break;
    default:
      value = xmlrpc_datetime_new_sec(env, input.ConsumeIntegralInRange<time_t>(0, 4102444800));
      break;
  }
  require_built(env, "a generated value builds");
  return value;
}

enum node_action {
  node_keep = 0,  // the most likely choice, and the one of an exhausted input
  node_replace = 5,
  node_drop = 6,
  node_rename = 7,
  node_add = 8,
  node_action_last = node_add,
};

xmlrpc_value* mutate(FuzzedDataProvider& input, xmlrpc_value* value);

xmlrpc_value* mutate_array(FuzzedDataProvider& input, xmlrpc_value* array) {
  fault_state fault;
  unique_value copy(xmlrpc_array_new(&fault.env));
  const int size = xmlrpc_array_size(&fault.env, array);
  for (int i = 0; i <= size; ++i) {
    const int action = input.ConsumeIntegralInRange<int>(0, node_action_last);
    if (action == node_add) {
      const unique_value extra(make_value(input, 1));
      xmlrpc_array_append_item(&fault.env, copy.get(), extra.get());
    }
    if (i == size) break;
    if (action == node_drop) continue;
    xmlrpc_value* item = nullptr;
    xmlrpc_array_read_item(&fault.env, array, static_cast<unsigned>(i), &item);
    const unique_value owner(item);
    const unique_value changed(action == node_replace ? make_value(input, 1) : mutate(input, item));
    xmlrpc_array_append_item(&fault.env, copy.get(), changed.get());
  }
  require_built(&fault.env, "a mutated array builds");
  return copy.release();
}

xmlrpc_value* mutate_struct(FuzzedDataProvider& input, xmlrpc_value* structure) {
  fault_state fault;
  xmlrpc_env* env = &fault.env;
  unique_value copy(xmlrpc_struct_new(env));
  const int size = xmlrpc_struct_size(env, structure);
  for (int i = 0; i <= size; ++i) {
    const int action = input.ConsumeIntegralInRange<int>(0, node_action_last);
    if (action == node_add) {
      const std::string key = make_key(input);
      const unique_value key_value(xmlrpc_string_new_lp(env, key.size(), key.data()));
      const unique_value extra(make_value(input, 1));
      xmlrpc_struct_set_value_v(env, copy.get(), key_value.get(), extra.get());
    }
    if (i == size) break;
    if (action == node_drop) continue;
    xmlrpc_value* key = nullptr;
    xmlrpc_value* member = nullptr;
    xmlrpc_struct_read_member(env, structure, static_cast<unsigned>(i), &key, &member);
    unique_value key_owner(key);
    const unique_value member_owner(member);
    if (action == node_rename) {
      const std::string renamed = make_key(input);
      key_owner.reset(xmlrpc_string_new_lp(env, renamed.size(), renamed.data()));
    }
    const unique_value changed(action == node_replace ? make_value(input, 1)
                                                      : mutate(input, member));
    xmlrpc_struct_set_value_v(env, copy.get(), key_owner.get(), changed.get());
  }
  require_built(env, "a mutated struct builds");
  return copy.release();
}

// A copy of value changed as the input says; scalars are shared.
xmlrpc_value* mutate(FuzzedDataProvider& input, xmlrpc_value* value) {
  switch (xmlrpc_value_type(value)) {
    case XMLRPC_TYPE_ARRAY:
      return mutate_array(input, value);
    case XMLRPC_TYPE_STRUCT:
      return mutate_struct(input, value);
    default:
      xmlrpc_INCREF(value);
      return value;
  }
}

}  // namespace
}  // namespace tarnstock

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnstock;
  const templates& made = the_templates();
  FuzzedDataProvider input(data, size);
  xmlrpc_value* chosen =
      made.values[input.ConsumeIntegralInRange<size_t>(0, made.values.size() - 1)].get();
  const unique_value value(mutate(input, chosen));
  protocol_decode_everything(value.get());
  return 0;
}
