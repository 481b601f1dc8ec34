// The protocol's layouts as the XML they travel in: a report and an
// add_flow_ call of fully populated records, byte for byte as this
// protocol revision has always sent them, and what the readers accept of
// them: every listed member is required (but the report's cumulative
// counters), further members are ignored.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/protocol.h"
#include "common/protocol_testing.h"

namespace tarnstock {
namespace {

// A report of distinct_report(), every counter known, as the daemons send it.
constexpr std::string_view report_xml = R"xml(
<value><array><data>
<value><struct>
<member><name>id</name>
<value><i4>42</i4></value></member>
<member><name>endpoint</name>
<value><i4>1</i4></value></member>
<member><name>type</name>
<value><i4>1</i4></value></member>
<member><name>begin_tv_sec</name>
<value><i4>-2</i4></value></member>
<member><name>begin_tv_nsec</name>
<value><i4>123456789</i4></value></member>
<member><name>end_tv_sec</name>
<value><i4>1700000001</i4></value></member>
<member><name>end_tv_nsec</name>
<value><i4>987654321</i4></value></member>
</struct></value>
<value><struct>
<member><name>bytes_read_high</name>
<value><i4>1</i4></value></member>
<member><name>bytes_read_low</name>
<value><i4>705032704</i4></value></member>
<member><name>bytes_written_high</name>
<value><i4>-1</i4></value></member>
<member><name>bytes_written_low</name>
<value><i4>3</i4></value></member>
</struct></value>
<value><struct>
<member><name>request_blocks_read</name>
<value><i4>-1294967296</i4></value></member>
<member><name>request_blocks_written</name>
<value><i4>7</i4></value></member>
<member><name>response_blocks_read</name>
<value><i4>8</i4></value></member>
<member><name>response_blocks_written</name>
<value><i4>9</i4></value></member>
</struct></value>
<value><struct>
<member><name>rtt_min</name>
<value><double>0.005</double></value></member>
<member><name>rtt_max</name>
<value><double>0.006</double></value></member>
<member><name>rtt_sum</name>
<value><double>0.75</double></value></member>
<member><name>iat_min</name>
<value><double>0.001</double></value></member>
<member><name>iat_max</name>
<value><double>0.002</double></value></member>
<member><name>iat_sum</name>
<value><double>0.25</double></value></member>
<member><name>delay_min</name>
<value><double>0.003</double></value></member>
<member><name>delay_max</name>
<value><double>0.004</double></value></member>
<member><name>delay_sum</name>
<value><double>0.5</double></value></member>
</struct></value>
<value><struct>
<member><name>pmtu</name>
<value><i4>1500</i4></value></member>
<member><name>imtu</name>
<value><i4>9000</i4></value></member>
</struct></value>
<value><struct>
<member><name>tcpi_snd_cwnd</name>
<value><i4>-294967296</i4></value></member>
<member><name>tcpi_snd_ssthresh</name>
<value><i4>-294967295</i4></value></member>
<member><name>tcpi_unacked</name>
<value><i4>-294967294</i4></value></member>
<member><name>tcpi_sacked</name>
<value><i4>-294967293</i4></value></member>
<member><name>tcpi_lost</name>
<value><i4>-294967292</i4></value></member>
</struct></value>
<value><struct>
<member><name>tcpi_retrans</name>
<value><i4>-294967291</i4></value></member>
<member><name>tcpi_retransmits</name>
<value><i4>-294967290</i4></value></member>
<member><name>tcpi_fackets</name>
<value><i4>-294967289</i4></value></member>
<member><name>tcpi_reordering</name>
<value><i4>-294967288</i4></value></member>
<member><name>tcpi_rtt</name>
<value><i4>-294967287</i4></value></member>
</struct></value>
<value><struct>
<member><name>tcpi_rttvar</name>
<value><i4>-294967286</i4></value></member>
<member><name>tcpi_rto</name>
<value><i4>-294967285</i4></value></member>
<member><name>tcpi_backoff</name>
<value><i4>-294967284</i4></value></member>
<member><name>tcpi_ca_state</name>
<value><i4>-294967282</i4></value></member>
<member><name>tcpi_snd_mss</name>
<value><i4>-294967283</i4></value></member>
<member><name>tcpi_total_retrans</name>
<value><i4>-294967196</i4></value></member>
<member><name>tcpi_bytes_retrans_high</name>
<value><i4>291</i4></value></member>
<member><name>tcpi_bytes_retrans_low</name>
<value><i4>1164413355</i4></value></member>
<member><name>tcpi_delivery_rate_high</name>
<value><i4>1</i4></value></member>
<member><name>tcpi_delivery_rate_low</name>
<value><i4>705032704</i4></value></member>
<member><name>tcpi_min_rtt</name>
<value><i4>-1294967296</i4></value></member>
</struct></value>
<value><struct>
<member><name>status</name>
<value><i4>25710</i4></value></member>
</struct></value>
</data></array></value>)xml";

// add_flow_source of distinct_settings() and distinct_target() with the dump
// prefix "/tmp/dump-", as the controller sends it.
constexpr std::string_view add_flow_source_xml = R"xml(
<value><array><data>
<value><struct>
<member><name>bind_address</name>
<value><string>192.0.2.7</string></value></member>
</struct></value>
<value><struct>
<member><name>flow_id</name>
<value><i4>17</i4></value></member>
</struct></value>
<value><struct>
<member><name>write_delay</name>
<value><double>0.25</double></value></member>
<member><name>write_duration</name>
<value><double>10.75</double></value></member>
<member><name>read_delay</name>
<value><double>0.5</double></value></member>
<member><name>read_duration</name>
<value><double>11.125</double></value></member>
<member><name>reporting_interval</name>
<value><double>0.05</double></value></member>
</struct></value>
<value><struct>
<member><name>requested_send_buffer_size</name>
<value><i4>65536</i4></value></member>
<member><name>requested_read_buffer_size</name>
<value><i4>131072</i4></value></member>
</struct></value>
<value><struct>
<member><name>maximum_block_size</name>
<value><i4>8192</i4></value></member>
</struct></value>
<value><struct>
<member><name>traffic_dump</name>
<value><boolean>1</boolean></value></member>
<member><name>so_debug</name>
<value><boolean>0</boolean></value></member>
<member><name>route_record</name>
<value><boolean>1</boolean></value></member>
<member><name>pushy</name>
<value><boolean>0</boolean></value></member>
<member><name>shutdown</name>
<value><boolean>1</boolean></value></member>
</struct></value>
<value><struct>
<member><name>write_rate</name>
<value><i4>1250000</i4></value></member>
<member><name>random_seed</name>
<value><i4>-123456789</i4></value></member>
</struct></value>
<value><struct>
<member><name>traffic_generation_request_distribution</name>
<value><i4>1</i4></value></member>
<member><name>traffic_generation_request_param_one</name>
<value><double>4096.5</double></value></member>
<member><name>traffic_generation_request_param_two</name>
<value><double>12.25</double></value></member>
</struct></value>
<value><struct>
<member><name>traffic_generation_response_distribution</name>
<value><i4>2</i4></value></member>
<member><name>traffic_generation_response_param_one</name>
<value><double>512.75</double></value></member>
<member><name>traffic_generation_response_param_two</name>
<value><double>2.5</double></value></member>
</struct></value>
<value><struct>
<member><name>traffic_generation_gap_distribution</name>
<value><i4>5</i4></value></member>
<member><name>traffic_generation_gap_param_one</name>
<value><double>0.01</double></value></member>
<member><name>traffic_generation_gap_param_two</name>
<value><double>1.5</double></value></member>
</struct></value>
<value><struct>
<member><name>flow_control</name>
<value><boolean>0</boolean></value></member>
<member><name>byte_counting</name>
<value><boolean>1</boolean></value></member>
<member><name>cork</name>
<value><i4>3</i4></value></member>
<member><name>nonagle</name>
<value><i4>4</i4></value></member>
</struct></value>
<value><struct>
<member><name>cc_alg</name>
<value><string>reno</string></value></member>
</struct></value>
<value><struct>
<member><name>elcn</name>
<value><i4>5</i4></value></member>
<member><name>lcd</name>
<value><i4>6</i4></value></member>
<member><name>mtcp</name>
<value><i4>7</i4></value></member>
<member><name>dscp</name>
<value><i4>46</i4></value></member>
<member><name>ipmtudiscover</name>
<value><i4>8</i4></value></member>
</struct></value>
<value><struct>
<member><name>dump_prefix</name>
<value><string>/tmp/dump-</string></value></member>
</struct></value>
<value><struct>
<member><name>num_extra_socket_options</name>
<value><i4>3</i4></value></member>
<member><name>extra_socket_options</name>
<value><array><data>
<value><struct>
<member><name>level</name>
<value><i4>4</i4></value></member>
<member><name>optname</name>
<value><i4>13</i4></value></member>
<member><name>value</name>
<value><base64>
AQIDBA==
</base64></value></member>
</struct></value>
<value><struct>
<member><name>level</name>
<value><i4>0</i4></value></member>
<member><name>optname</name>
<value><i4>9</i4></value></member>
<member><name>value</name>
<value><base64>

</base64></value></member>
</struct></value>
<value><struct>
<member><name>level</name>
<value><i4>2</i4></value></member>
<member><name>optname</name>
<value><i4>21</i4></value></member>
<member><name>value</name>
<value><base64>
yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8A
AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKw==
</base64></value></member>
</struct></value>
</data></array></value></member>
</struct></value>
<value><struct>
<member><name>destination_address</name>
<value><string>2001:db8::9</string></value></member>
<member><name>destination_port</name>
<value><i4>40123</i4></value></member>
<member><name>late_connect</name>
<value><i4>2</i4></value></member>
</struct></value>
</data></array></value>)xml";

// The golden text as the library writes it: its lines end in CR LF, the
// last one without.
std::string wire_text(std::string_view golden) {
  // The raw literal starts with the line break after its opening parenthesis, so substr(1) drops
  // one character and the text begins at "<value>". Every remaining '\n' gets a '\r' before it:
  // "\na\nb" becomes "a\r\nb". The literal closes right after its last tag, which is why the last
  // line has no ending.
  std::string text;
  for (const char c : golden.substr(1)) {
    if (c == '\n') text.push_back('\r');
    text.push_back(c);
  }
  return text;
}

// Splits at CR LF and keeps the ending on each line, so joined() restores the text byte for byte:
// "a\r\nb" gives "a\r\n" and "b". What follows the last CR LF is always added as a final element,
// which is empty when the text ends in CR LF or is itself empty.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // end is set by the condition before the body or the step reads it; the step then moves past the
  // two characters of the line ending.
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start + 2));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// The inverse of lines_of: it adds no separator, because the lines still carry their own endings.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

// The text without the members whose names are listed (a member is its
// name line and its value line).
std::string without_members(const std::string& text, const std::vector<std::string>& names) {
  std::vector<std::string> lines = lines_of(text);
  for (const std::string& name : names) {
    // The whole line is compared, tags and line ending included, so a name that is the start of
    // another is not mixed up with it: removing tcpi_rtt leaves tcpi_rttvar in place.
    const std::string line = "<member><name>" + name + "</name>\r\n";
    // The bound i + 1 < size guarantees that a second line exists to be erased with the name line.
    // The scan does not stop at the first match, so a name used in several structs is removed from
    // each of them.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      // After an erase the following line moves to index i and ++i steps over it. That loses
      // nothing when listed members stand next to each other, as the counters do, because each
      // name gets a scan of its own from the top.
      if (lines[i] == line)
        lines.erase(lines.begin() + static_cast<long>(i), lines.begin() + static_cast<long>(i) + 2);
    }
  }
  return joined(lines);
}

// The member names in the text, in order.
std::vector<std::string> member_names(const std::string& text) {
  // Names repeat when the text repeats them: the three extra socket options of the add_flow_ text
  // give level, optname and value three times each.
  std::vector<std::string> names;
  for (const std::string& line : lines_of(text)) {
    constexpr std::string_view open = "<member><name>";
    // rfind with position 0 can match only at the start of the line, so this is a prefix test that
    // does not search the rest of the line.
    if (line.rfind(open, 0) != 0) continue;
    // The prefix is 14 characters long. In "<member><name>id</name>" the closing tag is found at
    // 16, so the name is the 16 - 14 = 2 characters from position 14.
    names.push_back(line.substr(open.size(), line.find("</name>") - open.size()));
  }
  return names;
}

// The text with a member of no layout's at the start of every struct.
std::string with_extra_members(std::string text) {
  // The inserted text holds no "<struct>" itself, so stepping one character past each match is
  // enough for the search to move on and end. Closing tags do not match, and nested structs, such
  // as those of the extra socket options, get the member too.
  for (size_t at = 0; (at = text.find("<struct>\r\n", at)) != std::string::npos; ++at) {
    // "<struct>\r\n" is 10 characters, so the member goes in at the start of the next line, ahead
    // of the struct's own members. A reader that went by position instead of by name would then
    // pick up the wrong value.
    text.insert(at + 10, "<member><name>zz_extra</name>\r\n<value><i4>1</i4></value></member>\r\n");
  }
  return text;
}

// Parses the text into a value the caller owns. When parsing fails the result is null and the
// fault stays in env, the same env the tests then hand to the decoder, so their check afterwards
// covers both steps.
unique_value parsed(xmlrpc_env* env, const std::string& text) {
  xmlrpc_value* value = nullptr;
  xmlrpc_parse_value_xml(env, text.data(), text.size(), &value);
  return unique_value(env->fault_occurred ? nullptr : value);
}

// Builds a report and returns the XML the library makes of it. The fault state is declared before
// the value, so the value is released first and the environment cleaned last.
std::string built_report_text(const report_record& report) {
  fault_state fault;
  const unique_value built(build_report(&fault.env, report));
  // EXPECT and not ASSERT: googletest's fatal assertions return without a value, so they compile
  // only in functions that return void.
  EXPECT_FALSE(fault.env.fault_occurred) << fault.env.fault_string;
  return serialized(&fault.env, built.get());
}

// A null target builds the add_flow_destination call, any other the add_flow_source call. The dump
// prefix has to be the one written in add_flow_source_xml, since the texts are compared whole.
std::string built_add_flow_text(const source_target* target) {
  fault_state fault;
  const unique_value built(
      build_add_flow_call(&fault.env, distinct_settings(), target, "/tmp/dump-"));
  EXPECT_FALSE(fault.env.fault_occurred) << fault.env.fault_string;
  return serialized(&fault.env, built.get());
}

// The members a report may lack, with each 64-bit counter listed as its two halves. The build test
// cuts them from the golden text and the reader test takes them as the optional ones, so a counter
// added to the layout has to be listed here as well.
const std::vector<std::string> counter_members = {
    "tcpi_total_retrans",      "tcpi_bytes_retrans_high", "tcpi_bytes_retrans_low",
    "tcpi_delivery_rate_high", "tcpi_delivery_rate_low",  "tcpi_min_rtt"};

// The whole text is compared, so a change in member order, number format or line breaks fails
// here. The golden numbers show the wire encoding: bytes_read is 1 * 2^32 + 705032704 =
// 5000000000, and tcpi_total_retrans, -294967196 on the wire, has the bits of the unsigned
// 4000000100.
TEST(WireLayout, ReportsAreBuiltByteForByteAsBefore) {
  const std::string golden = wire_text(report_xml);
  EXPECT_EQ(built_report_text(distinct_report()), golden);
  report_record no_counters = distinct_report();
  // Only the record of which counters are known is cleared; the counter values stay as
  // distinct_report() filled them. The test thus shows that known, and not a zero value, decides
  // whether a member is sent.
  no_counters.counters.known = 0;
  EXPECT_EQ(built_report_text(no_counters), without_members(golden, counter_members));
}

TEST(WireLayout, AddFlowCallsAreBuiltByteForByteAsBefore) {
  const std::string golden = wire_text(add_flow_source_xml);
  const source_target target = distinct_target();
  EXPECT_EQ(built_add_flow_text(&target), golden);
  // add_flow_destination is the same without the target's struct.
  std::string destination = golden;
  // The target's struct is the last of the sixteen, after the nested structs of the extra socket
  // options, so the last struct opening in the text is its own.
  const size_t target_struct = destination.rfind("<value><struct>\r\n");
  // The last "</data>" closes the outer array. Erasing up to it takes the struct with its final
  // line ending and leaves the closing line directly after the fifteenth struct.
  destination.erase(target_struct, destination.rfind("</data>") - target_struct);
  EXPECT_EQ(built_add_flow_text(nullptr), destination);
}

// The golden report decodes to the record it was built from; each member
// it lacks (but a counter) is a fault, and a member it has beyond the
// layout, in any struct, is ignored.
TEST(WireLayout, ReportReaderNeedsEveryMemberAndIgnoresOthers) {
  const std::string golden = wire_text(report_xml);
  const report_record expected = distinct_report();
  {
    fault_state fault;
    report_record decoded;
    // The parsed value is a temporary that lives until the end of this statement, so it outlasts
    // the decoder's use of it.
    decode_report(&fault.env, parsed(&fault.env, golden).get(), decoded);
    // ASSERT ends the test here, because after a fault the record may be only partly filled and
    // the comparisons below would say nothing useful.
    ASSERT_FALSE(fault.env.fault_occurred) << fault.env.fault_string;
    // status is the only member of the ninth and last struct, so a match shows that the reader got
    // through to the end of the report.
    EXPECT_EQ(decoded.status, expected.status);
    EXPECT_EQ(decoded.counters.known, tcp_counters_all);
    // These two are neighbours on the wire, with tcpi_ca_state first, and differ by one:
    // -294967282 and -294967283, the bits of 4000000014 and 4000000013. Reading them in swapped
    // order would fail both checks.
    EXPECT_EQ(decoded.tcp.tcpi_ca_state, expected.tcp.tcpi_ca_state);
    EXPECT_EQ(decoded.tcp.tcpi_snd_mss, expected.tcp.tcpi_snd_mss);
  }
  for (const std::string& name : member_names(golden)) {
    // Each half of a split counter is removed on its own in this loop, so a report with only
    // tcpi_bytes_retrans_high or only tcpi_bytes_retrans_low must also decode without a fault.
    const bool optional =
        std::find(counter_members.begin(), counter_members.end(), name) != counter_members.end();
    // A fresh fault state for each name: a fault stays set in its environment, so a shared one
    // would carry the fault of one missing member into the checks of the next.
    fault_state fault;
    report_record decoded;
    decode_report(&fault.env, parsed(&fault.env, without_members(golden, {name})).get(), decoded);
    // Checks both directions: a required member must cause a fault and an optional one must not.
    // The name is printed because the loop goes on after a failure.
    EXPECT_EQ(fault.env.fault_occurred, !optional) << name;
  }
  const std::string extended = with_extra_members(golden);
  fault_state fault;
  report_record decoded;
  decode_report(&fault.env, parsed(&fault.env, extended).get(), decoded);
  EXPECT_FALSE(fault.env.fault_occurred) << fault.env.fault_string;
  EXPECT_EQ(decoded.status, expected.status);
}

// The same for add_flow_source: every member is required, others ignored.
TEST(WireLayout, AddFlowReaderNeedsEveryMemberAndIgnoresOthers) {
  const std::string golden = wire_text(add_flow_source_xml);
  std::vector<std::string> names = member_names(golden);
  // The members of the extra socket options' elements are read apart.
  std::erase_if(names, [](const std::string& name) {
    // decode_add_flow_call hands over the array of extra socket options undecoded, so the absence
    // of these three is not its concern; decode_extra_socket_options reads them.
    return name == "level" || name == "optname" || name == "value";
  });
  // The sixteen structs hold 42 members once the option elements' own are taken out. The check
  // keeps the loop below from passing on a list that is empty or too short, and the number has to
  // follow any change to the layout.
  ASSERT_EQ(names.size(), 42u);
  for (const std::string& name : names) {
    fault_state fault;
    add_flow_call decoded;
    // with_target is true because the golden text carries the sixteenth struct, whose three
    // members are among the required ones.
    decode_add_flow_call(&fault.env, parsed(&fault.env, without_members(golden, {name})).get(),
                         true, decoded);
    EXPECT_TRUE(fault.env.fault_occurred) << name;
  }
  const std::string extended = with_extra_members(golden);
  fault_state fault;
  add_flow_call decoded;
  decode_add_flow_call(&fault.env, parsed(&fault.env, extended).get(), true, decoded);
  ASSERT_FALSE(fault.env.fault_occurred) << fault.env.fault_string;
  // late_connect is the last member of the last struct, so its value, 2 in the golden text, shows
  // that all sixteen groups were read despite the extra member at the head of each.
  EXPECT_EQ(decoded.target.late_connect, distinct_target().late_connect);
  EXPECT_EQ(decoded.dump_prefix, "/tmp/dump-");
  // The extra member also went into each of the three option structs, but it adds no element to
  // the array, so the count stays 3.
  EXPECT_EQ(decoded.extra_socket_option_count, 3);
}

}  // namespace
}  // namespace tarnstock
