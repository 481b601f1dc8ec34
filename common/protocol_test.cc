/*
 * Checks that calls, reports and replies keep their values when they are built as XML-RPC values,
 * turned into text, parsed and decoded, and that input breaking the layout ends in a library
 * fault. A round trip fills a record with distinct values, builds a library value from it, passes
 * that through through_wire and compares the decoded record field by field. Other tests take a
 * built value apart or edit it with the library's own functions to pin the layout. A fault stays
 * set in its xmlrpc_env, so the tables that expect faults make a new test_env per case. Library
 * values are reference counted, and unique_value releases them.
 */
#include "common/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/protocol_testing.h"

namespace tarnstock {
namespace {

// One library environment, cleaned on destruction.
struct test_env {
  xmlrpc_env env;
  test_env() { xmlrpc_env_init(&env); }
  ~test_env() { xmlrpc_env_clean(&env); }
  // The library keeps the fault string on the heap inside the environment. A copy would share that
  // pointer, and both destructors would then release it.
  test_env(const test_env&) = delete;
  test_env& operator=(const test_env&) = delete;
  xmlrpc_env* get() { return &env; }
};

// Every field of the settings except the texts, which a decoded call keeps
// apart. Doubles compare within a few units in the last place: the library
// writes about 15 significant digits and reads them back with rounding error
// (0.75 returns as 0.75000000000000011).
void expect_same_numbers(const flow_params& a, const flow_params& b) {
  EXPECT_EQ(a.flow_id, b.flow_id);
  EXPECT_DOUBLE_EQ(a.write_delay, b.write_delay);
  EXPECT_DOUBLE_EQ(a.read_delay, b.read_delay);
  EXPECT_DOUBLE_EQ(a.write_duration, b.write_duration);
  EXPECT_DOUBLE_EQ(a.read_duration, b.read_duration);
  EXPECT_DOUBLE_EQ(a.reporting_interval, b.reporting_interval);
  EXPECT_EQ(a.requested_send_buffer_size, b.requested_send_buffer_size);
  EXPECT_EQ(a.requested_read_buffer_size, b.requested_read_buffer_size);
  EXPECT_EQ(a.maximum_block_size, b.maximum_block_size);
  EXPECT_EQ(a.traffic_dump, b.traffic_dump);
  EXPECT_EQ(a.so_debug, b.so_debug);
  EXPECT_EQ(a.route_record, b.route_record);
  EXPECT_EQ(a.pushy, b.pushy);
  EXPECT_EQ(a.shutdown, b.shutdown);
  EXPECT_EQ(a.write_rate, b.write_rate);
  EXPECT_EQ(a.random_seed, b.random_seed);
  EXPECT_EQ(a.flow_control, b.flow_control);
  EXPECT_EQ(a.byte_counting, b.byte_counting);
  EXPECT_EQ(a.cork, b.cork);
  EXPECT_EQ(a.nonagle, b.nonagle);
  EXPECT_EQ(a.elcn, b.elcn);
  EXPECT_EQ(a.lcd, b.lcd);
  EXPECT_EQ(a.mtcp, b.mtcp);
  EXPECT_EQ(a.dscp, b.dscp);
  EXPECT_EQ(a.ipmtudiscover, b.ipmtudiscover);
  // The three traffic specifications have the same type, so pointers to members let one loop
  // compare the distribution and both parameters of each.
  for (auto spec : {&flow_params::request_size, &flow_params::response_size, &flow_params::gap}) {
    EXPECT_EQ((a.*spec).distribution, (b.*spec).distribution);
    EXPECT_DOUBLE_EQ((a.*spec).param_one, (b.*spec).param_one);
    EXPECT_DOUBLE_EQ((a.*spec).param_two, (b.*spec).param_two);
  }
  // The count travels with the settings although the options are decoded in a separate step, so it
  // already has to match here. The options themselves are compared by expect_same_options.
  EXPECT_EQ(a.num_extra_socket_options, b.num_extra_socket_options);
}

// Compares the first count options of both settings. The caller has to make sure that both sides
// hold that many, since the arrays are read without a look at num_extra_socket_options.
void expect_same_options(const flow_params& a, const flow_params& b, int count) {
  for (int i = 0; i < count; ++i) {
    const extra_socket_option& x = a.extra_socket_options[i];
    const extra_socket_option& y = b.extra_socket_options[i];
    EXPECT_EQ(x.level, y.level) << "option " << i;
    EXPECT_EQ(x.optname, y.optname) << "option " << i;
    // A fatal check, because the comparison below reads x.optlen bytes from both values and means
    // nothing if the lengths differ. Bytes past optlen are not compared.
    ASSERT_EQ(x.optlen, y.optlen) << "option " << i;
    EXPECT_EQ(std::memcmp(x.value, y.value, x.optlen), 0) << "option " << i;
  }
}

// Builds a call, sends it through XML and decodes it as the daemon does.
void round_trip(xmlrpc_env* env, const flow_params& settings, const source_target* target,
                add_flow_call& call) {
  // A null target builds the call for a flow's destination, any other the call for its source,
  // which carries the target as well. The same test on target picks the layout when decoding
  // below, so the two sides agree.
  unique_value built(build_add_flow_call(env, settings, target, "/tmp/dump-"));
  ASSERT_FALSE(env->fault_occurred) << env->fault_string;
  unique_value received = through_wire(env, built.get());
  ASSERT_FALSE(env->fault_occurred) << env->fault_string;
  decode_add_flow_call(env, received.get(), target != nullptr, call);
  // A fatal assertion returns from this helper alone, not from the test that called it. Callers
  // therefore look at the fault again before they read call.
  ASSERT_FALSE(env->fault_occurred) << env->fault_string;
}

TEST(FaultText, IsTheEscapedFaultStringOrNothing) {
  test_env none;
  EXPECT_EQ(fault_text(none.env), "");
  test_env fault;
  // The line break in the fault must come out as a backslash and the letter n. Otherwise the rest
  // of the text would start a line of its own, which here looks like a line of a report.
  xmlrpc_env_set_fault(fault.get(), -500, "refused\n# ID   1 S: forged");
  EXPECT_EQ(fault_text(fault.env), "refused\\n# ID   1 S: forged");
}

// Sends the same settings once as a destination call and once as a source call. The target goes
// along in the second pass, so in the first its fields must keep their defaults: an empty address,
// port 0 and late_connect 0.
TEST(AddFlowCall, RoundTripsEveryField) {
  const flow_params settings = distinct_settings();
  const source_target target = distinct_target();
  for (const bool source : {false, true}) {
    SCOPED_TRACE(source ? "add_flow_source" : "add_flow_destination");
    test_env env;
    add_flow_call call;
    round_trip(env.get(), settings, source ? &target : nullptr, call);
    ASSERT_FALSE(env.get()->fault_occurred);
    expect_same_numbers(settings, call.settings);
    EXPECT_EQ(call.bind_address, "192.0.2.7");
    EXPECT_EQ(call.cc_alg, "reno");
    EXPECT_EQ(call.dump_prefix, "/tmp/dump-");
    EXPECT_EQ(call.destination_address, source ? "2001:db8::9" : "");
    EXPECT_EQ(call.target.destination_port, source ? 40123 : 0);
    EXPECT_EQ(call.target.late_connect, source ? 2 : 0);
    ASSERT_EQ(call.extra_socket_option_count, 3);

    // decode_add_flow_call leaves the options as a library array in call. The second decoder
    // writes them into a flow_params, so it gets a copy of the settings decoded so far.
    flow_params decoded = call.settings;
    ASSERT_EQ(decode_extra_socket_options(env.get(), call.extra_socket_options.get(),
                                          call.extra_socket_option_count, decoded),
              extra_options_ok);
    expect_same_options(settings, decoded, 3);
  }
}

// The flags share one pattern of values above; setting each alone shows that
// none travels in another's member.
TEST(AddFlowCall, EachFlagTravelsInItsOwnMember) {
  // Pointers to the seven flag members let the loops below pair each flag with every other one,
  // without a test written out for each.
  constexpr int32_t flow_params::*flags[] = {&flow_params::traffic_dump, &flow_params::so_debug,
                                             &flow_params::route_record, &flow_params::pushy,
                                             &flow_params::shutdown,     &flow_params::flow_control,
                                             &flow_params::byte_counting};
  for (const auto set : flags) {
    flow_params settings;
    settings.*set = 5;  // any non-zero value travels as true
    test_env env;
    add_flow_call call;
    round_trip(env.get(), settings, nullptr, call);
    ASSERT_FALSE(env.get()->fault_occurred);
    // The pass for pushy, for example, sends 5 there and leaves the other six flags at their
    // default. It must read back 1 for pushy and 0 for the six, so two flags with swapped names
    // would fail in both of their passes.
    for (const auto flag : flags) EXPECT_EQ(call.settings.*flag, flag == set ? 1 : 0);
  }
}

// A copy of a parameter struct with one member dropped, replaced or added.
enum member_edit { edit_drop, edit_as_int, edit_as_boolean, edit_as_string, edit_add };

// Copies the members whose name differs from key, then sets key anew unless it is to be dropped.
// The original stays as it was; the copied members are the same library values, shared by
// reference. An edited member ends up last, which is harmless as the decoder finds members by
// name.
unique_value edited_struct(xmlrpc_env* env, xmlrpc_value* original, const char* key,
                           member_edit edit) {
  unique_value copy(xmlrpc_struct_new(env));
  const int size = xmlrpc_struct_size(env, original);
  for (int i = 0; i < size; ++i) {
    xmlrpc_value* name = nullptr;
    xmlrpc_value* value = nullptr;
    xmlrpc_struct_read_member(env, original, static_cast<unsigned>(i), &name, &value);
    // Reading a member hands out a new reference to both its name and its value. The two owners
    // release them at the end of the pass, while the copy holds references of its own.
    unique_value name_owner(name);
    unique_value value_owner(value);
    const char* text = nullptr;
    xmlrpc_read_string(env, name, &text);
    const bool edited = std::strcmp(text, key) == 0;
    // xmlrpc_read_string returns a string allocated for the caller, who has to free it. The const
    // is cast away because free takes a plain pointer.
    std::free(const_cast<char*>(text));
    if (!edited) xmlrpc_struct_set_value_v(env, copy.get(), name, value);
  }
  unique_value replacement;
  switch (edit) {
    case edit_drop:
      return copy;
    case edit_as_int:
      replacement.reset(xmlrpc_int_new(env, 1));
      break;
    case edit_as_boolean:
      replacement.reset(xmlrpc_bool_new(env, 1));
      break;
    case edit_as_string:
      replacement.reset(xmlrpc_string_new(env, "1"));
      break;
    // Yields the same int as edit_as_int. The two differ in the cases that use them: one replaces
    // a member sent with another type, the other brings in a name that the struct did not have.
    case edit_add:
      replacement.reset(xmlrpc_int_new(env, 1));
      break;
  }
  xmlrpc_struct_set_value(env, copy.get(), key, replacement.get());
  return copy;
}

// The parameter array with its group-th struct edited.
unique_value edited_call(xmlrpc_env* env, xmlrpc_value* params, int group, const char* key,
                         member_edit edit) {
  // Rebuilds the array item by item, since the position of a struct is part of the layout. Structs
  // other than the chosen one are shared with params, not copied.
  unique_value copy(xmlrpc_array_new(env));
  const int size = xmlrpc_array_size(env, params);
  for (int i = 0; i < size; ++i) {
    xmlrpc_value* item = nullptr;
    xmlrpc_array_read_item(env, params, static_cast<unsigned>(i), &item);
    unique_value owner(item);
    // edited_struct runs before the assignment releases the old reference, so item is still alive
    // while its members are read. Afterwards owner holds the edited copy, and that is what gets
    // appended.
    if (i == group) owner = edited_struct(env, item, key, edit);
    xmlrpc_array_append_item(env, copy.get(), owner.get());
  }
  return copy;
}

// Damages a well-formed call in one way per case and expects the library's own fault code: an
// index error for something absent or in the wrong place, a type error for a member of the wrong
// type.
TEST(AddFlowCall, DecodingLeavesTheLibrarysFault) {
  struct edit_case {
    const char* text;
    bool build_source;
    bool decode_source;
    int group;  // 0-based; -1 leaves the call as built
    const char* key;
    member_edit edit;
    int fault_code;  // 0: decodes
  };
  // Structs and the array are judged differently. An unknown member in a struct is ignored, so a
  // newer peer may add some, but a call for the other kind of endpoint faults both ways: the
  // source call has a struct at index 15 for the target, and an array with one struct too few or
  // too many does not decode.
  const edit_case cases[] = {
      {"missing flow_id", false, false, 1, "flow_id", edit_drop, XMLRPC_INDEX_ERROR},
      {"source without late_connect", true, true, 15, "late_connect", edit_drop,
       XMLRPC_INDEX_ERROR},
      {"member in another group", false, false, 0, "flow_id", edit_add, XMLRPC_INDEX_ERROR},
      {"string sent as int", false, false, 0, "bind_address", edit_as_int, XMLRPC_TYPE_ERROR},
      {"double sent as int", false, false, 2, "write_delay", edit_as_int, XMLRPC_TYPE_ERROR},
      {"boolean sent as int", true, true, 5, "pushy", edit_as_int, XMLRPC_TYPE_ERROR},
      {"int sent as boolean", false, false, 10, "cork", edit_as_boolean, XMLRPC_TYPE_ERROR},
      {"array sent as string", true, true, 14, "extra_socket_options", edit_as_string,
       XMLRPC_TYPE_ERROR},
      {"destination read as source", false, true, -1, "", edit_drop, XMLRPC_INDEX_ERROR},
      {"source read as destination", true, false, -1, "", edit_drop, XMLRPC_INDEX_ERROR},
      {"unknown member", false, false, 3, "unknown_member", edit_add, 0},
      {"unknown member, source", true, true, 15, "unknown_member", edit_add, 0},
  };
  const flow_params settings = distinct_settings();
  const source_target target = distinct_target();
  for (const edit_case& c : cases) {
    test_env env;
    unique_value built(
        build_add_flow_call(env.get(), settings, c.build_source ? &target : nullptr, "p"));
    // "member in another group" adds the member to group 0 and drops it from
    // its own group.
    if (c.group == 0 && c.edit == edit_add) {
      // Group 1 is where flow_id belongs, so it is dropped there first, and the edit below then
      // adds it to group 0. The call as a whole still contains the name, which shows that the
      // decoder looks for it in its own struct. The other rows that add a member use groups 3 and
      // 15 and do not come here.
      built = edited_call(env.get(), built.get(), 1, c.key, edit_drop);
    }
    unique_value params = c.group < 0 ? std::move(built)
                                      : edited_call(env.get(), built.get(), c.group, c.key, c.edit);
    ASSERT_FALSE(env.get()->fault_occurred) << c.text << ": " << env.get()->fault_string;
    add_flow_call call;
    decode_add_flow_call(env.get(), params.get(), c.decode_source, call);
    // fault_code has a meaning only once a fault has occurred, so a call that decodes is mapped to
    // 0, the value the table uses for success.
    EXPECT_EQ(env.get()->fault_occurred ? env.get()->fault_code : 0, c.fault_code) << c.text;
    if (c.fault_code == 0) {
      EXPECT_EQ(call.extra_socket_option_count, 3) << c.text;
    } else {
      // A failed decode must not hand out the options array, even where the fault lies in a struct
      // that has nothing to do with the options.
      EXPECT_EQ(call.extra_socket_options, nullptr) << c.text;
    }
  }
}

// Wraps one built element in an array and decodes it, with values at the limit of 100 bytes, one
// byte past it and empty, and with elements that break the layout.
TEST(ExtraSocketOptions, DecodeChecksEachElement) {
  using element_builder = xmlrpc_value* (*)(xmlrpc_env*);
  struct option_case {
    const char* text;
    element_builder build;
    int count;
    extra_options_result expected;
    int optlen;  // of a decoded element
  };
  // Static so that the builders below can use it without capturing it, as a lambda with captures
  // does not convert to the plain function pointer in element_builder. It holds 101 bytes, one
  // more than an option's value may have.
  static const std::vector<unsigned char> bytes(101, 0xa5);
  const option_case cases[] = {
      {"value of 100 bytes",
       [](xmlrpc_env* env) {
         // The format code 6 builds a base64 value from a pointer and a length. The length passes
         // through variable arguments, where nothing converts it, so it has to be written as a
         // size_t; a plain int would be read with the wrong size.
         return xmlrpc_build_value(env, "{s:i,s:i,s:6}", "level", 4, "optname", 13, "value",
                                   bytes.data(), size_t{100});
       },
       1, extra_options_ok, 100},
      {"empty value",
       [](xmlrpc_env* env) {
         return xmlrpc_build_value(env, "{s:i,s:i,s:6}", "level", 4, "optname", 13, "value",
                                   bytes.data(), size_t{0});
       },
       1, extra_options_ok, 0},
      {"value of 101 bytes",
       [](xmlrpc_env* env) {
         // One byte past the limit gives a result of its own and not a library fault: the value is
         // valid XML-RPC, it just does not fit the option's buffer.
         return xmlrpc_build_value(env, "{s:i,s:i,s:6}", "level", 4, "optname", 13, "value",
                                   bytes.data(), size_t{101});
       },
       1, extra_options_too_long, 0},
      {"element not a struct", [](xmlrpc_env* env) { return xmlrpc_int_new(env, 4); }, 1,
       extra_options_fault, 0},
      {"level missing",
       [](xmlrpc_env* env) {
         return xmlrpc_build_value(env, "{s:i,s:6}", "optname", 13, "value", bytes.data(),
                                   size_t{1});
       },
       1, extra_options_fault, 0},
      {"value as string",
       [](xmlrpc_env* env) {
         return xmlrpc_build_value(env, "{s:i,s:i,s:s}", "level", 4, "optname", 13, "value", "ab");
       },
       1, extra_options_fault, 0},
      {"count beyond the array",
       [](xmlrpc_env* env) {
         // The element itself is fine, but the count of 2 makes the decoder ask for an item at
         // index 1 that the array does not have. The count comes from the caller and is not
         // checked against the array beforehand, so the library reports the missing item.
         return xmlrpc_build_value(env, "{s:i,s:i,s:6}", "level", 4, "optname", 13, "value",
                                   bytes.data(), size_t{1});
       },
       2, extra_options_fault, 1},
  };
  for (const option_case& c : cases) {
    test_env env;
    unique_value element(c.build(env.get()));
    unique_value array(xmlrpc_array_new(env.get()));
    xmlrpc_array_append_item(env.get(), array.get(), element.get());
    ASSERT_FALSE(env.get()->fault_occurred) << c.text;
    flow_params settings;
    EXPECT_EQ(decode_extra_socket_options(env.get(), array.get(), c.count, settings), c.expected)
        << c.text;
    // Only a library failure leaves a fault; the caller words the length one.
    EXPECT_EQ(env.get()->fault_occurred != 0, c.expected == extra_options_fault) << c.text;
    // The optlen column is used for the cases that decode and has no effect in the others. For the
    // empty value it is 0, and the comparison of bytes then covers nothing.
    if (c.expected == extra_options_ok) {
      const extra_socket_option& option = settings.extra_socket_options[0];
      EXPECT_EQ(option.level, 4) << c.text;
      EXPECT_EQ(option.optname, 13) << c.text;
      EXPECT_EQ(option.optlen, c.optlen) << c.text;
      EXPECT_EQ(std::memcmp(option.value, bytes.data(), c.optlen), 0) << c.text;
    }
  }
}

// Integers have to match exactly, while the doubles may differ by a few units in the last place
// after a trip through text. The mask of known counters is compared too, so counters that are
// equal but marked differently still fail.
void expect_same_report(const report_record& a, const report_record& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.endpoint, b.endpoint);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.begin.seconds, b.begin.seconds);
  EXPECT_EQ(a.begin.nanoseconds, b.begin.nanoseconds);
  EXPECT_EQ(a.end.seconds, b.end.seconds);
  EXPECT_EQ(a.end.nanoseconds, b.end.nanoseconds);
  EXPECT_EQ(a.bytes_read, b.bytes_read);
  EXPECT_EQ(a.bytes_written, b.bytes_written);
  EXPECT_EQ(a.request_blocks_read, b.request_blocks_read);
  EXPECT_EQ(a.request_blocks_written, b.request_blocks_written);
  EXPECT_EQ(a.response_blocks_read, b.response_blocks_read);
  EXPECT_EQ(a.response_blocks_written, b.response_blocks_written);
  EXPECT_DOUBLE_EQ(a.iat_min, b.iat_min);
  EXPECT_DOUBLE_EQ(a.iat_max, b.iat_max);
  EXPECT_DOUBLE_EQ(a.iat_sum, b.iat_sum);
  EXPECT_DOUBLE_EQ(a.delay_min, b.delay_min);
  EXPECT_DOUBLE_EQ(a.delay_max, b.delay_max);
  EXPECT_DOUBLE_EQ(a.delay_sum, b.delay_sum);
  EXPECT_DOUBLE_EQ(a.rtt_min, b.rtt_min);
  EXPECT_DOUBLE_EQ(a.rtt_max, b.rtt_max);
  EXPECT_DOUBLE_EQ(a.rtt_sum, b.rtt_sum);
  // Goes through the table of snapshot fields instead of naming them, and the name from the table
  // tells in a failure which field moved.
  for (const tcp_field& field : tcp_snapshot_fields) {
    EXPECT_EQ(a.tcp.*field.value, b.tcp.*field.value) << field.name;
  }
  EXPECT_EQ(a.counters.total_retrans, b.counters.total_retrans);
  EXPECT_EQ(a.counters.bytes_retrans, b.counters.bytes_retrans);
  EXPECT_EQ(a.counters.delivery_rate, b.counters.delivery_rate);
  EXPECT_EQ(a.counters.min_rtt, b.counters.min_rtt);
  EXPECT_EQ(a.counters.known, b.counters.known);
  EXPECT_EQ(a.pmtu, b.pmtu);
  EXPECT_EQ(a.imtu, b.imtu);
  EXPECT_EQ(a.status, b.status);
}

TEST(Report, RoundTripsEveryField) {
  test_env env;
  const report_record sent = distinct_report();
  unique_value built(build_report(env.get(), sent));
  unique_value received = through_wire(env.get(), built.get());
  ASSERT_FALSE(env.get()->fault_occurred) << env.get()->fault_string;
  report_record decoded;
  decode_report(env.get(), received.get(), decoded);
  ASSERT_FALSE(env.get()->fault_occurred) << env.get()->fault_string;
  expect_same_report(sent, decoded);
}

// Peers place members by struct; the reader must find every one where the
// daemon puts it, and the order inside structs 4 and 8 differs from the
// record's.
TEST(Report, TravelsAsNineStructsInWireOrder) {
  test_env env;
  report_record sent = distinct_report();
  // These replace the fixture's values with ones whose halves are easy to follow. 5000000000 is 1
  // * 4294967296 + 705032704, so its high half is 1. 4294967295 has a high half of 0, and its low
  // half has all bits set, which reads as -1 in a signed int.
  sent.bytes_read = 5000000000u;
  sent.bytes_written = 4294967295u;
  unique_value built(build_report(env.get(), sent));
  ASSERT_EQ(xmlrpc_array_size(env.get(), built.get()), 9);
  // The members per struct. Struct 8 has 11: five snapshot values and six for the four counters,
  // because the retransmitted bytes and the delivery rate are split into a high and a low half and
  // take two members each.
  const int sizes[] = {7, 4, 4, 9, 2, 5, 5, 11, 1};  // struct 8 with the six counter members
  for (unsigned i = 0; i < 9; ++i) {
    xmlrpc_value* item = nullptr;
    xmlrpc_array_read_item(env.get(), built.get(), i, &item);
    unique_value owner(item);
    EXPECT_EQ(xmlrpc_struct_size(env.get(), item), sizes[i]) << "struct " << i + 1;
  }
  int32_t id = 0, high_read = 0, low_read = 0, high_written = 0, low_written = 0;
  // The star inside the braces lets a struct have members that are not asked for, and the one
  // before the closing parenthesis does the same for the remaining seven structs of the array.
  xmlrpc_decompose_value(env.get(), built.get(), "({s:i,*}{s:i,s:i,s:i,s:i,*}*)", "id", &id,
                         "bytes_read_high", &high_read, "bytes_read_low", &low_read,
                         "bytes_written_high", &high_written, "bytes_written_low", &low_written);
  ASSERT_FALSE(env.get()->fault_occurred) << env.get()->fault_string;
  EXPECT_EQ(high_read, 1);
  EXPECT_EQ(low_read, 705032704);
  EXPECT_EQ(high_written, 0);
  EXPECT_EQ(low_written, -1);

  // The order of members cannot be seen by name lookup, so it is read from the positions of the
  // names in the text. The first check is about struct 4, the second about struct 8.
  const std::string text = serialized(env.get(), built.get());
  EXPECT_LT(text.find("rtt_sum"), text.find("iat_min"));
  EXPECT_LT(text.find("tcpi_ca_state"), text.find("tcpi_snd_mss"));
}

// The names in struct 8 of a built report, sorted.
std::vector<std::string> counters_struct_keys(xmlrpc_env* env, xmlrpc_value* report) {
  xmlrpc_value* group = nullptr;
  // Index 7, as the structs are numbered from 1 in these tests and from 0 in the library.
  xmlrpc_array_read_item(env, report, 7, &group);
  unique_value owner(group);
  std::vector<std::string> keys;
  for (int i = 0; i < xmlrpc_struct_size(env, group) && !env->fault_occurred; ++i) {
    xmlrpc_value* key = nullptr;
    xmlrpc_value* value = nullptr;
    xmlrpc_struct_read_member(env, group, static_cast<unsigned>(i), &key, &value);
    // After a failed read key and value hold nothing to release, so the loop ends before it
    // touches them.
    if (env->fault_occurred) break;
    const char* text = nullptr;
    xmlrpc_read_string(env, key, &text);
    if (!env->fault_occurred) keys.emplace_back(text);
    std::free(const_cast<char*>(text));
    xmlrpc_DECREF(key);
    xmlrpc_DECREF(value);
  }
  // Sorting makes the result independent of the order in which the builder adds the members; that
  // order has a check of its own above.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Only the known counters travel, so that a reader tells unknown from 0; a
// report without them (an older daemon, or a kernel without the counters)
// decodes with them unknown, and no report value moves.
TEST(Report, CountersTravelOnlyWhenKnown) {
  const std::vector<std::string> snapshot = {"tcpi_backoff", "tcpi_ca_state", "tcpi_rto",
                                             "tcpi_rttvar", "tcpi_snd_mss"};
  const struct {
    const char* text;
    uint32_t known;
    std::vector<std::string> added;
  } cases[] = {
      {"none: the layout of an older daemon", 0, {}},
      {"total retransmissions alone", tcp_counter_total_retrans, {"tcpi_total_retrans"}},
      {"all but the bytes retransmitted",
       tcp_counter_total_retrans | tcp_counter_delivery_rate | tcp_counter_min_rtt,
       {"tcpi_delivery_rate_high", "tcpi_delivery_rate_low", "tcpi_min_rtt", "tcpi_total_retrans"}},
      {"all",
       tcp_counters_all,
       {"tcpi_bytes_retrans_high", "tcpi_bytes_retrans_low", "tcpi_delivery_rate_high",
        "tcpi_delivery_rate_low", "tcpi_min_rtt", "tcpi_total_retrans"}},
  };
  for (const auto& c : cases) {
    test_env env;
    report_record sent = distinct_report();
    // The counters keep their non-zero values whatever the mask says. A builder that went by the
    // value instead of the mask would send them and fail the comparison of names.
    sent.counters.known = c.known;
    unique_value built(build_report(env.get(), sent));
    std::vector<std::string> expected = snapshot;
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    // The added names fall between those of the snapshot: tcpi_bytes_retrans_high, for one, sorts
    // after tcpi_backoff and before tcpi_ca_state. The joined list therefore has to be sorted
    // again.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(counters_struct_keys(env.get(), built.get()), expected) << c.text;

    unique_value received = through_wire(env.get(), built.get());
    report_record decoded;
    decode_report(env.get(), received.get(), decoded);
    ASSERT_FALSE(env.get()->fault_occurred) << env.get()->fault_string << " " << c.text;
    EXPECT_EQ(decoded.counters.known, c.known) << c.text;
    const bool total = (c.known & tcp_counter_total_retrans) != 0;
    const bool bytes = (c.known & tcp_counter_bytes_retrans) != 0;
    const bool rate = (c.known & tcp_counter_delivery_rate) != 0;
    const bool rtt = (c.known & tcp_counter_min_rtt) != 0;
    // A counter that did not travel must decode as 0, although the sender's record held another
    // value.
    EXPECT_EQ(decoded.counters.total_retrans, total ? sent.counters.total_retrans : 0) << c.text;
    EXPECT_EQ(decoded.counters.bytes_retrans, bytes ? sent.counters.bytes_retrans : 0) << c.text;
    EXPECT_EQ(decoded.counters.delivery_rate, rate ? sent.counters.delivery_rate : 0) << c.text;
    EXPECT_EQ(decoded.counters.min_rtt, rtt ? sent.counters.min_rtt : 0) << c.text;
    // The counters were checked above and differ on purpose where some are unknown. Taking over
    // the decoded ones lets the full comparison cover the rest of the report.
    sent.counters = decoded.counters;
    expect_same_report(sent, decoded);
  }
}

TEST(Report, ACounterThatIsNoIntFaults) {
  test_env env;
  report_record sent = distinct_report();
  // With no counter known the builder leaves all of them out, so the text set below is the only
  // tcpi_total_retrans in the struct. An optional member may be absent, but once it is there it
  // must have the right type.
  sent.counters.known = 0;
  unique_value built(build_report(env.get(), sent));
  xmlrpc_value* group = nullptr;
  xmlrpc_array_read_item(env.get(), built.get(), 7, &group);
  unique_value owner(group);
  unique_value text(xmlrpc_string_new(env.get(), "many"));
  // group is the struct inside the array and not a copy, so this changes the report in built.
  xmlrpc_struct_set_value(env.get(), group, "tcpi_total_retrans", text.get());
  ASSERT_FALSE(env.get()->fault_occurred);

  report_record decoded;
  decoded.id = 99;
  decode_report(env.get(), built.get(), decoded);
  EXPECT_TRUE(env.get()->fault_occurred);
  EXPECT_EQ(decoded.id, 99);  // a failed decode leaves the record alone
}

TEST(Report, ReaderWidensTimestampsAndIgnoresExtraMembers) {
  test_env env;
  report_record sent = distinct_report();
  sent.begin = {(int64_t{1} << 32) + 7, -1};  // only the low 32 bits travel
  // 0x80000005 is 2147483653, which does not fit a signed 32-bit int. It travels as 2147483653 -
  // 4294967296 = -2147483643, and the reader widens it with its sign. In the same way 2 to the
  // power of 32 plus 7 loses its upper half above and arrives as 7. Nanoseconds pass without a
  // range check, as the -1 shows.
  sent.end = {int64_t{0x80000005}, 999999999};
  unique_value built(build_report(env.get(), sent));
  xmlrpc_value* rtt_struct = nullptr;
  xmlrpc_array_read_item(env.get(), built.get(), 3, &rtt_struct);
  unique_value owner(rtt_struct);
  unique_value extra(xmlrpc_double_new(env.get(), 1.5));
  xmlrpc_struct_set_value(env.get(), rtt_struct, "rtt_median", extra.get());
  ASSERT_FALSE(env.get()->fault_occurred);

  report_record decoded;
  decode_report(env.get(), built.get(), decoded);
  ASSERT_FALSE(env.get()->fault_occurred) << env.get()->fault_string;
  EXPECT_EQ(decoded.begin.seconds, 7);
  EXPECT_EQ(decoded.begin.nanoseconds, -1);
  EXPECT_EQ(decoded.end.seconds, -2147483643);
  EXPECT_EQ(decoded.end.nanoseconds, 999999999);
  EXPECT_EQ(decoded.rtt_min, sent.rtt_min);
}

TEST(Report, NonFiniteDoublesTravelAsFiniteSubstitutes) {
  test_env env;
  report_record sent = distinct_report();
  // The three values that have no XML-RPC form: infinity becomes the largest finite double,
  // negative infinity its negative, and a value that is not a number becomes 0.
  sent.iat_min = HUGE_VAL;
  sent.delay_max = -HUGE_VAL;
  sent.rtt_sum = std::nan("");
  unique_value built(build_report(env.get(), sent));
  // The library overruns its stack on an infinite double while serialising.
  const std::string text = serialized(env.get(), built.get());
  ASSERT_FALSE(env.get()->fault_occurred) << env.get()->fault_string;
  EXPECT_EQ(text.find("inf"), std::string::npos);
  EXPECT_EQ(text.find("nan"), std::string::npos);

  report_record decoded;
  // Decodes the built value and not the text, so DBL_MAX can be compared exactly; the digits
  // written to the text would not give it back to the last bit.
  decode_report(env.get(), built.get(), decoded);
  ASSERT_FALSE(env.get()->fault_occurred) << env.get()->fault_string;
  EXPECT_EQ(decoded.iat_min, DBL_MAX);
  EXPECT_EQ(decoded.delay_max, -DBL_MAX);
  EXPECT_EQ(decoded.rtt_sum, 0.0);
}

TEST(Report, DecodingAShortReportFaults) {
  test_env env;
  // An array of one struct with a single member. The id of 1 can be read before anything is found
  // missing, so the 99 below shows that the decoder fills the record after the whole report has
  // been read.
  unique_value item(xmlrpc_build_value(env.get(), "({s:i})", "id", 1));
  report_record decoded;
  decoded.id = 99;
  decode_report(env.get(), item.get(), decoded);
  EXPECT_TRUE(env.get()->fault_occurred);
  EXPECT_EQ(decoded.id, 99);  // a failed decode leaves the record alone
}

TEST(WireValues, CountersSplitIntoHighAndLowInts) {
  struct counter_case {
    uint64_t counter;
    int32_t high;
    int32_t low;
  };
  // The low half is negative as soon as its top bit is set, as in 4294967295 with the halves 0 and
  // -1. Joining must take it as unsigned, or the sign would spill into the high half and turn the
  // counter into UINT64_MAX, which is the case with the halves -1 and -1.
  constexpr counter_case cases[] = {
      {5000000000u, 1, 705032704}, {4294967295u, 0, -1}, {4294967296u, 1, 0}, {0, 0, 0},
      {UINT64_MAX, -1, -1},
  };
  for (const counter_case& c : cases) {
    // No case expects a 7, so a half that split_counter left unwritten would show.
    int32_t high = 7, low = 7;
    split_counter(c.counter, high, low);
    EXPECT_EQ(high, c.high) << c.counter;
    EXPECT_EQ(low, c.low) << c.counter;
    EXPECT_EQ(join_counter(c.high, c.low), c.counter) << c.counter;
  }
}

TEST(WireValues, DoublesBecomeFinite) {
  struct double_case {
    double value;
    double expected;
  };
  // Finite values must pass unchanged, including the largest double, which is also the substitute
  // for infinity, and a very small one that must not be taken for 0.
  const double_case cases[] = {
      {HUGE_VAL, DBL_MAX}, {-HUGE_VAL, -DBL_MAX}, {std::nan(""), 0.0},
      {-2.5, -2.5},        {DBL_MAX, DBL_MAX},    {FLT_MIN, FLT_MIN},
  };
  for (const double_case& c : cases) EXPECT_EQ(wire_double(c.value), c.expected) << c.value;
}

TEST(Calls, StartAndStopCarryOneIntAndIgnoreExtraMembers) {
  test_env env;
  unique_value start(build_start_flows_call(env.get(), -1700000002));
  unique_value start_received = through_wire(env.get(), start.get());
  EXPECT_EQ(decode_start_flows_call(env.get(), start_received.get()), -1700000002);
  unique_value stop(build_stop_flow_call(env.get(), -1));
  EXPECT_EQ(decode_stop_flow_call(env.get(), stop.get()), -1);
  unique_value longer(xmlrpc_build_value(env.get(), "({s:i,s:s})", "flow_id", 12, "note", "x"));
  EXPECT_EQ(decode_stop_flow_call(env.get(), longer.get()), 12);
  ASSERT_FALSE(env.get()->fault_occurred) << env.get()->fault_string;

  // This call faults on purpose and the fault stays in env, so it has to come after the check
  // above. A decoder that faults returns 0, which a caller can tell from a real 0 by the
  // environment alone.
  EXPECT_EQ(decode_start_flows_call(env.get(), stop.get()), 0);  // no start_timestamp
  EXPECT_EQ(env.get()->fault_code, XMLRPC_INDEX_ERROR);
}

TEST(Replies, EachPairRoundTrips) {
  test_env env;
  xmlrpc_env* e = env.get();

  const destination_reply destination{3, 40123, 87380, 131072};
  unique_value built(build_destination_reply(e, destination));
  destination_reply destination_out;
  // The parsed value is a temporary that lives until the end of this statement. It is released
  // right after decoding, so the reply must hold copies of its texts and no pointers into the
  // value.
  decode_destination_reply(e, through_wire(e, built.get()).get(), destination_out);
  EXPECT_EQ(destination_out.flow_id, 3);
  EXPECT_EQ(destination_out.listen_data_port, 40123);
  EXPECT_EQ(destination_out.real_listen_send_buffer_size, 87380);
  EXPECT_EQ(destination_out.real_listen_read_buffer_size, 131072);

  const source_reply source{4, "cubic", 16384, 65536};
  built.reset(build_source_reply(e, source));
  source_reply source_out;
  // A marker that no reply contains. It must survive decoding, while the check on the built value
  // below shows that the member is still sent.
  source_out.cc_alg = "unread";
  decode_source_reply(e, through_wire(e, built.get()).get(), source_out);
  EXPECT_EQ(source_out.flow_id, 4);
  EXPECT_EQ(source_out.real_send_buffer_size, 16384);
  EXPECT_EQ(source_out.real_read_buffer_size, 65536);
  EXPECT_EQ(source_out.cc_alg, "unread");  // clients do not read it
  const char* cc_alg = nullptr;
  xmlrpc_decompose_value(e, built.get(), "{s:s,*}", "cc_alg", &cc_alg);
  ASSERT_FALSE(e->fault_occurred) << e->fault_string;
  EXPECT_STREQ(cc_alg, "cubic");
  std::free(const_cast<char*>(cc_alg));

  const version_reply version{"0.8.2", api_version, "Linux", "6.1.0-18-amd64"};
  built.reset(build_version_reply(e, version));
  version_reply version_out;
  decode_version_reply(e, through_wire(e, built.get()).get(), version_out);
  EXPECT_EQ(version_out.version, "0.8.2");
  // Compares with the number itself and not with the constant, so a change of api_version has to
  // be made here as well.
  EXPECT_EQ(version_out.api_version, 3);
  EXPECT_EQ(version_out.os_name, "Linux");
  EXPECT_EQ(version_out.os_release, "6.1.0-18-amd64");

  // The dropped count is above the 32-bit range, so both halves matter: 5000000007 is 1 *
  // 4294967296 + 705032711.
  built.reset(build_status_reply(e, status_reply{1, 6, 5'000'000'007, true}));
  status_reply status_out;
  decode_status_reply(e, through_wire(e, built.get()).get(), status_out);
  EXPECT_EQ(status_out.started, 1);
  EXPECT_EQ(status_out.num_flows, 6);
  EXPECT_TRUE(status_out.dropped_known);
  EXPECT_EQ(status_out.dropped_interval_reports, 5'000'000'007u);

  built.reset(build_uuid_reply(e, "0f1e2d3c-4b5a-11ee-8c99-0242ac120002"));
  std::string uuid;
  decode_uuid_reply(e, through_wire(e, built.get()).get(), uuid);
  EXPECT_EQ(uuid, "0f1e2d3c-4b5a-11ee-8c99-0242ac120002");
  // One check at the end is enough for all the pairs, since a fault set by an earlier step would
  // still be in the environment.
  ASSERT_FALSE(e->fault_occurred) << e->fault_string;
}

// The dropped count as daemons of other builds may send it.
TEST(Replies, StatusDroppedCountIsKnownOnlyWithBothHalves) {
  const struct {
    const char* text;
    bool high;        // the high half is sent, as the int 1
    const char* low;  // the low half: "int" sends 3, "text" a string, none leaves it out
    bool known;
    bool fault;
  } cases[] = {
      {"an older daemon's reply", false, nullptr, false, false},
      {"only the high half", true, nullptr, false, false},
      {"only the low half", false, "int", false, false},
      {"both halves", true, "int", true, false},
      {"a half that is no int", true, "text", false, true},
  };
  for (const auto& c : cases) {
    test_env env;
    xmlrpc_env* e = env.get();
    // The reply without a dropped count, which must decode without a fault. The halves are added
    // to it below as the case asks.
    unique_value reply(xmlrpc_build_value(e, "{s:i,s:i}", "started", 0, "num_flows", 2));
    if (c.high) {
      unique_value high(xmlrpc_int_new(e, 1));
      xmlrpc_struct_set_value(e, reply.get(), "dropped_interval_reports_high", high.get());
    }
    if (c.low != nullptr) {
      unique_value low(std::strcmp(c.low, "int") == 0 ? xmlrpc_int_new(e, 3)
                                                      : xmlrpc_string_new(e, "many"));
      xmlrpc_struct_set_value(e, reply.get(), "dropped_interval_reports_low", low.get());
    }
    ASSERT_FALSE(e->fault_occurred) << c.text;
    status_reply out;
    decode_status_reply(e, reply.get(), out);
    EXPECT_EQ(e->fault_occurred, c.fault) << c.text;
    // Holds in the faulting case too: the two required members are stored before the halves of the
    // dropped count are read. This differs from decode_report, which leaves its record alone when
    // it fails.
    EXPECT_EQ(out.num_flows, 2) << c.text;
    EXPECT_EQ(out.dropped_known, c.known) << c.text;
    // With both halves the count is 1 * 4294967296 + 3 = 4294967299. One half alone says nothing
    // reliable about the total, so the count then stays 0 and unknown.
    EXPECT_EQ(out.dropped_interval_reports, c.known ? (uint64_t{1} << 32) + 3 : 0) << c.text;
  }
}

// A reply that breaks the layout after its texts were decoded: the fault
// stays and the texts are released once.
TEST(Replies, DecodingAWrongReplyFaults) {
  test_env env;
  unique_value wrong(xmlrpc_build_value(env.get(), "{s:s,s:i,s:s,s:i}", "version", "0.8.2",
                                        "api_version", 3, "os_name", "Linux", "os_release", 6));
  version_reply out;
  decode_version_reply(env.get(), wrong.get(), out);
  EXPECT_EQ(env.get()->fault_code, XMLRPC_TYPE_ERROR);
  // The version was read before the int in place of os_release raised the fault, yet it must not
  // reach the reply.
  EXPECT_EQ(out.version, "");
}

// A text that is not UTF-8 is one the library will not carry: each builder
// with a text member faults and hands out no value (the library's own
// result is left undefined then, and releasing it crashed).
TEST(Builders, HandOutNoValueAfterAFault) {
  // The byte 0xff does not occur in any UTF-8 text. It is put into one text member per builder:
  // the dump prefix, the congestion control name of a source call and of a source reply, the
  // system name and the uuid.
  const char* not_utf8 = "\xff";
  flow_params settings = distinct_settings();
  std::strcpy(settings.cc_alg, not_utf8);
  const source_target target = distinct_target();
  // These lambdas capture the locals above by reference, so they need std::function and must not
  // outlive this test.
  const std::vector<std::function<xmlrpc_value*(xmlrpc_env*)>> builders = {
      [&](xmlrpc_env* e) { return build_add_flow_call(e, distinct_settings(), nullptr, not_utf8); },
      [&](xmlrpc_env* e) { return build_add_flow_call(e, settings, &target, "/tmp/dump-"); },
      [&](xmlrpc_env* e) {
        return build_source_reply(e, source_reply{4, not_utf8, 1, 2});
      },
      [&](xmlrpc_env* e) {
        return build_version_reply(e, version_reply{"0.8.2", api_version, not_utf8, "6.1"});
      },
      [&](xmlrpc_env* e) { return build_uuid_reply(e, not_utf8); },
  };
  for (size_t i = 0; i < builders.size(); ++i) {
    test_env env;
    unique_value built(builders[i](env.get()));
    EXPECT_TRUE(env.get()->fault_occurred) << "builder " << i;
    // Checked as well as the fault because unique_value releases whatever pointer it is given. A
    // builder that returned an undefined pointer along with the fault would have it released at
    // the end of the pass.
    EXPECT_EQ(built, nullptr) << "builder " << i;
  }
}

TEST(ProtocolText, AcceptsUtf8WithoutControlCharacters) {
  struct text_case {
    const char* text;
    bool valid;
  };
  // The third text has a two-byte character, so the rule is about valid UTF-8 and not about plain
  // ASCII. An empty text is valid too.
  constexpr text_case cases[] = {
      {"", true},
      {"192.0.2.7", true},
      {"/tmp/dump-Z\xc3\xbcrich-", true},
      // Control characters and bytes that are not UTF-8.
      {"tab\there", false},
      {"a\x01b", false},
      {"\x1b[0m", false},
      {"\xff", false},
      {"\xc3", false},      // a sequence cut short
      {"\xc0\xaf", false},  // an overlong "/"
  };
  for (const text_case& c : cases) EXPECT_EQ(protocol_text_valid(c.text), c.valid) << c.text;
}

TEST(RpcUrl, BracketsNumericIpv6Hosts) {
  struct url_case {
    const char* host;
    int port;
    bool ipv6;
    const char* url;
  };
  constexpr url_case cases[] = {
      {"localhost", 5999, false, "http://localhost:5999/RPC2"},
      {"192.0.2.1", 6000, false, "http://192.0.2.1:6000/RPC2"},
      {"::1", 5999, true, "http://[::1]:5999/RPC2"},
      {"fe80::1%eth0", 1, true, "http://[fe80::1%eth0]:1/RPC2"},
  };
  // An IPv6 address contains colons, and without brackets its end could not be told from the start
  // of the port. The caller says through the flag which kind of host it has. A zone such as %eth0
  // goes inside the brackets unchanged.
  for (const url_case& c : cases) EXPECT_EQ(rpc_url(c.host, c.port, c.ipv6), c.url) << c.host;
}

}  // namespace
}  // namespace tarnstock
