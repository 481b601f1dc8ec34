/*
 * Runs the same reply body through reports_reply_read and through library_reports_reply_read and
 * demands that the two agree, so the library's reading is the reference and not the records the
 * body was built from. Bodies start as report_record values, are serialised by the XML-RPC library
 * in reply_body, and are then read as they stand or after a text edit that makes one chosen
 * deviation. A body the reader declines must leave reply.reports empty. The last test changes the
 * library's process-wide limits and has to put them back for whatever runs after it.
 */
#include "common/reports_reply_reader.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "common/protocol_testing.h"
#include "common/reports_reply_testing.h"

namespace tarnstock {
namespace {

// The body of a get_reports reply as a daemon sends it.
std::string reply_body(int32_t more, const std::vector<report_record>& reports) {
  // Item 0 is the more-flag and has to be appended before any report, since the position in the
  // array is what tells the two apart. The append takes a reference of its own, so flag and item
  // may go out of scope while the array still holds them.
  fault_state fault;
  unique_value array(xmlrpc_array_new(&fault.env));
  unique_value flag(xmlrpc_int_new(&fault.env, more));
  xmlrpc_array_append_item(&fault.env, array.get(), flag.get());
  for (const report_record& report : reports) {
    unique_value item(build_report(&fault.env, report));
    // A fault ends the loop before the failed item is appended; the expectation below then prints
    // its text.
    if (fault.env.fault_occurred) break;
    xmlrpc_array_append_item(&fault.env, array.get(), item.get());
  }
  xmlrpc_mem_block* block = xmlrpc_mem_block_new(&fault.env, 0);
  if (!fault.env.fault_occurred) xmlrpc_serialize_response(&fault.env, block, array.get());
  EXPECT_FALSE(fault.env.fault_occurred) << fault_text(fault.env);
  // The block is raw memory without a terminating null, so the length is passed along. The copy
  // has to be made before the block is freed.
  std::string body(static_cast<const char*>(xmlrpc_mem_block_contents(block)),
                   xmlrpc_mem_block_size(block));
  xmlrpc_mem_block_free(block);
  return body;
}

// Values at the edges of what each kind of field carries.
constexpr uint64_t edge_counters[] = {
    0, 1, 0xffffffffu, 0x100000000u, 0x8000000000000000u, 0xfffffffeffffffffu, 0xffffffffffffffffu};
// All of these fit a signed 32-bit integer; the negative ones check that the sign survives.
constexpr int64_t edge_seconds[] = {0, -1, INT32_MIN, INT32_MAX, 1700000000, -2};
// -1 lies outside the normal 0 to 999999999 and is here because the two readers must agree on odd
// values as well.
constexpr int64_t edge_nanoseconds[] = {0, 999999999, -1, 123456789};
// Values above 0x7fffffff do not fit a signed 32-bit <i4> as they are; only their bits do,
// 4000000000 as -294967296.
constexpr uint32_t edge_unsigned[] = {0, 1, 0x7fffffffu, 0x80000000u, 0xffffffffu, 4000000000u};
constexpr int32_t edge_ints[] = {0, -1, INT32_MIN, INT32_MAX, 1500, 9000};
// Some of these defeat an ordinary comparison: 0.0 equals -0.0 although the bits differ, and a NaN
// is not equal even to itself. DBL_MIN / 3 and denorm_min are subnormal, below the range that has
// full precision.
const double edge_doubles[] = {statistics_minimum_start,
                               statistics_maximum_start,
                               0.0,
                               -0.0,
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(),
                               DBL_MAX,
                               DBL_MIN,
                               std::numeric_limits<double>::denorm_min(),
                               DBL_MIN / 3,
                               1e-300,
                               0.75,
                               0.1,
                               -123456.789,
                               1e22,
                               1e300};

template <typename T, size_t n>
T pick(const T (&values)[n], size_t index) {
  // The index wraps, so callers may pass any running number: with the six entries of
  // edge_unsigned, index 8 gives entry 2, 0x7fffffff.
  return values[index % n];
}

// Report number k: each field takes another edge value, and the known
// counters run through all sixteen combinations.
report_record edge_report(size_t k) {
  report_record r;
  r.id = pick(edge_ints, k);
  // endpoint and type together go through their four combinations in four reports: k = 0 to 3
  // gives 0/0, 1/0, 0/1 and 1/1.
  r.endpoint = static_cast<int32_t>(k % 2);
  r.type = static_cast<int32_t>((k / 2) % 2);
  // The offsets give begin and end different values in the same report. For k = 2, begin is
  // {INT32_MIN, -1} and end is {INT32_MAX, 999999999}.
  r.begin = {pick(edge_seconds, k), pick(edge_nanoseconds, k)};
  r.end = {pick(edge_seconds, k + 1), pick(edge_nanoseconds, k + 3)};
  // A wrong split into 32-bit halves shows with these values: 0xffffffff and 0x100000000 lie on
  // either side of the boundary, and 0xfffffffeffffffff has unequal halves, so swapping them
  // changes the number.
  r.bytes_read = pick(edge_counters, k);
  r.bytes_written = pick(edge_counters, k + 3);
  // u runs on from the block counts into the snapshot fields, so neighbouring fields differ and a
  // value stored one field off shows up. Report 0 starts with 0, 1, 0x7fffffff.
  size_t u = k;
  for (auto field :
       {&report_record::request_blocks_read, &report_record::request_blocks_written,
        &report_record::response_blocks_read, &report_record::response_blocks_written}) {
    r.*field = pick(edge_unsigned, u++);
  }
  for (auto field : snapshot_fields_in_record_order) {
    r.tcp.*field = pick(edge_unsigned, u++);
  }
  // Each report uses nine doubles, so the next one carries on where this one stopped: report 0
  // takes entries 0 to 8, report 1 takes 9 to 16 and then entry 0 again. Two reports thus cover
  // all 17 values, and since 9 and 17 share no factor, 17 reports bring every value to every
  // field.
  size_t d = k * 9;
  for (auto field :
       {&report_record::iat_min, &report_record::iat_max, &report_record::iat_sum,
        &report_record::delay_min, &report_record::delay_max, &report_record::delay_sum,
        &report_record::rtt_min, &report_record::rtt_max, &report_record::rtt_sum}) {
    r.*field = pick(edge_doubles, d++);
  }
  // The four low bits mark which counters are known; 0 means none and 15 means all. The counters
  // below get values whatever the bits say.
  r.counters.known = static_cast<uint32_t>(k % 16);
  r.counters.total_retrans = pick(edge_unsigned, k + 2);
  r.counters.bytes_retrans = pick(edge_counters, k + 5);
  r.counters.delivery_rate = pick(edge_counters, k + 6);
  r.counters.min_rtt = pick(edge_unsigned, k + 4);
  r.pmtu = pick(edge_ints, k + 4);
  r.imtu = pick(edge_ints, k + 5);
  r.status = pick(edge_ints, k + 1);
  return r;
}

std::vector<report_record> edge_reports(size_t count) {
  std::vector<report_record> reports;
  for (size_t k = 0; k < count; ++k) reports.push_back(edge_report(k));
  return reports;
}

// The reader reads body, exactly as the library path does.
void expect_read_as_library(std::string_view body, reports_reply& reply) {
  // A fatal assertion leaves only this function, not the test that called it, so the caller's
  // remaining lines still run. The comparison is skipped then, as there would be nothing read to
  // compare.
  ASSERT_TRUE(reports_reply_read(body, reply));
  EXPECT_EQ(reports_reply_difference(library_reports_reply_read(body), reply), "");
}

TEST(ReportsReplyReader, ReadsDaemonRepliesAsTheLibraryDoes) {
  struct reply_case {
    int32_t more;
    size_t count;
  };
  // The order matters because reply is reused: growing from no reports to 50 and then falling to
  // 16 shows that reports of an earlier call do not linger. The 16 reports also cover every
  // combination of known counters, k = 0 to 15.
  constexpr reply_case cases[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 50}, {1, 50}, {1, 16}};
  reports_reply reply;  // one record for all, as a caller keeps it
  for (const reply_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "more " << c.more << ", " << c.count << " reports");
    const std::string body = reply_body(c.more, edge_reports(c.count));
    expect_read_as_library(body, reply);
    EXPECT_EQ(reply.more, c.more);
    // Item 0 counts too, so a reply without reports has an item count of 1.
    EXPECT_EQ(reply.item_count, static_cast<int>(c.count) + 1);
    EXPECT_EQ(reply.reports.size(), c.count);
  }
  // The last case held only 16 reports, so a capacity of at least 50 must come from the earlier
  // ones.
  EXPECT_GE(reply.reports.capacity(), 50u) << "the record's capacity is kept";
}

// The library converts decimal text by its own sums, not by strtod's
// rounding; every double must arrive with the library's bits, across every
// magnitude the library writes in full digits.
TEST(ReportsReplyReader, DoublesArriveWithTheLibrarysBits) {
  // The fixed seed gives the same numbers on every run, so a failing round can be repeated.
  std::mt19937_64 random(20240501);
  reports_reply reply;
  for (int round = 0; round < 20; ++round) {
    std::vector<report_record> reports(max_reports_per_reply);
    for (report_record& r : reports) {
      for (auto field :
           {&report_record::iat_min, &report_record::iat_max, &report_record::iat_sum,
            &report_record::delay_min, &report_record::delay_max, &report_record::delay_sum,
            &report_record::rtt_min, &report_record::rtt_max, &report_record::rtt_sum}) {
        // Random bits taken as a double spread evenly over the exponents, from subnormal to huge,
        // and now and then give an infinity or a NaN.
        const uint64_t bits = random();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        // About one value in three is replaced by a small ordinary one, which random bits seldom
        // give. bits >> 11 leaves 53 bits, which a double holds exactly, and scaling by 2^-60 puts
        // the result between 0 and just under 1/128.
        if (bits % 3 == 0) value = std::ldexp(static_cast<double>(bits >> 11), -60);
        r.*field = value;
      }
    }
    SCOPED_TRACE(testing::Message() << "round " << round);
    expect_read_as_library(reply_body(0, reports), reply);
  }
}

// Replaces the first occurrence of from in text by to.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  // A pattern that is not found fails the test. Without this the text would come back unchanged
  // and the case would pass while testing nothing.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string replaced_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern itself
  // cannot loop for ever.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// These fragments must match the serialiser's output byte for byte, line ends included, because
// the edits find their place by plain text search.
constexpr const char* member_pmtu =
    "<member><name>pmtu</name>\r\n<value><i4>1500</i4></value></member>";
constexpr const char* member_status =
    "<member><name>status</name>\r\n<value><i4>25710</i4></value></member>";
// Spans the close of struct 0 and the start of the next one. Replacing it with itself plus a
// prefix puts new members at the end of struct 0.
constexpr const char* struct_0_end =
    "</struct></value>\r\n<value><struct>\r\n<member><name>bytes_read_high";
constexpr const char* rtt_min_value = "<value><double>0.005</double></value>";

// Returns struct_0_end with a member named "future" in front, ready to replace struct_0_end in a
// body. The value is pasted in as raw XML, so it may be a typed element, bare text or something
// malformed.
std::string extra_member(const char* value) {
  return std::string(struct_0_end)
      .insert(0, std::string("<member><name>future</name><value>") + value + "</value></member>");
}

// Hand-written changes to a daemon's reply: each one the reader reads as
// the library does, or leaves to the library. must_read marks the forms
// that a daemon may send and that the reader has to take itself.
TEST(ReportsReplyReader, EveryOtherFormIsReadAsTheLibraryReadsItOrLeftToIt) {
  report_record report = edge_report(15);  // all counters known
  // Distinct values keep the searches unambiguous. edge_report(15) would give status 1500, the
  // same as pmtu here, and the second report does have status 1500; but the first report's pmtu
  // comes earlier, so a search for <i4>1500</i4> finds it.
  report.pmtu = 1500;
  report.status = 25710;
  report.rtt_min = 0.005;
  const std::string base = reply_body(1, {report, edge_report(3)});
  ASSERT_NE(base.find(member_pmtu), std::string::npos) << base;
  ASSERT_NE(base.find(member_status), std::string::npos) << base;
  ASSERT_NE(base.find(rtt_min_value), std::string::npos) << base;

  // Two environments are needed: fault holds the fault to be sent as content, while serialise
  // receives errors from writing it.
  fault_state serialise;
  xmlrpc_mem_block* block = xmlrpc_mem_block_new(&serialise.env, 0);
  ASSERT_FALSE(serialise.env.fault_occurred);
  fault_state fault;
  xmlrpc_env_set_fault(&fault.env, fault_request_failed, "no reports");
  xmlrpc_serialize_fault(&serialise.env, block, &fault.env);
  const std::string fault_body(static_cast<const char*>(xmlrpc_mem_block_contents(block)),
                               xmlrpc_mem_block_size(block));
  xmlrpc_mem_block_free(block);

  // Changes the text of the first report's pmtu only, keeping the <i4> tags.
  const auto int_text = [&](const char* text) {
    return replaced(base, "<i4>1500</i4>", std::string("<i4>") + text + "</i4>");
  };
  const auto double_text = [&](const char* text) {
    return replaced(base, "<double>0.005</double>", std::string("<double>") + text + "</double>");
  };
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // The struct that holds status and nothing else. Removing it leaves eight structs in the first
  // report, and doubling it makes ten.
  const std::string status_struct =
      std::string("<value><struct>\r\n") + member_status + "\r\n</struct></value>\r\n";
  const std::string without_pmtu = replaced(base, member_pmtu, "");
  const std::string empty_array =
      "<methodResponse><params><param><value><array><data>"
      "</data></array></value></param></params></methodResponse>";
  struct body_case {
    const char* what;
    std::string body;
    // false does not demand a refusal: the reader may still take the body, provided its result
    // equals the library's.
    bool must_read;
  };
  // Each edit keeps the rest of the reply intact so that one cause decides the outcome. Renaming a
  // tcpi counter leaves a readable report, while removing pmtu does not. "counter of another type"
  // closes the member after its double and opens a member x to take up the original int, which
  // keeps the XML well formed. The 400 nines exceed DBL_MAX, about 1.8e308.
  const body_case cases[] = {
      {"as sent", base, true},
      {"<int> for <i4>", replaced_all(base, "i4>", "int>"), true},
      {"other whitespace", replaced_all(base, "\r\n", " \n\t "), true},
      {"no whitespace", replaced_all(base, "\r\n", ""), true},
      {"no declaration", replaced(base, declaration, ""), true},
      {"a skipped int member", replaced(base, struct_0_end, extra_member("<int>-7</int>")), true},
      {"a skipped double member",
       replaced(base, struct_0_end, extra_member("<double>2.5</double>")), true},
      {"a skipped string member",
       replaced(base, struct_0_end, extra_member("<string>new &amp; more</string>")), true},
      {"a skipped untyped member", replaced(base, struct_0_end, extra_member("text")), true},
      {"a counter member in struct 0",
       replaced(base, struct_0_end,
                "<member><name>tcpi_min_rtt</name><value><i4>1</i4></value>"
                "</member>" +
                    std::string(struct_0_end)),
       true},
      {"no total_retrans",
       replaced(base, "<name>tcpi_total_retrans</name>", "<name>tcpi_total_retrans_old</name>"),
       true},
      {"no bytes_retrans_low",
       replaced(base, "<name>tcpi_bytes_retrans_low</name>", "<name>other</name>"), true},
      {"members in another order",
       replaced(replaced(base, member_pmtu, ""),
                "</struct></value>\r\n<value><struct>\r\n<member><name>tcpi_snd_cwnd",
                std::string(member_pmtu) +
                    "</struct></value>\r\n<value><struct>\r\n<member><name>tcpi_snd_cwnd"),
       true},
      {"value before name",
       replaced(base, member_pmtu,
                "<member><value><i4>1500</i4></value><name>pmtu</name></member>"),
       false},
      {"int +1500", int_text("+1500"), true},
      {"int 0001500", int_text("0001500"), true},
      {"int -0", int_text("-0"), true},
      {"int -2147483648", int_text("-2147483648"), true},
      {"int 2147483648", int_text("2147483648"), false},
      {"int -2147483649", int_text("-2147483649"), false},
      {"int with leading space", int_text(" 1500"), false},
      {"int with trailing space", int_text("1500 "), false},
      {"int empty", int_text(""), false},
      {"int 1500.0", int_text("1500.0"), false},
      {"int 0x5dc", int_text("0x5dc"), false},
      {"int by a character reference", int_text("&#49;500"), false},
      {"int in CDATA", int_text("<![CDATA[1500]]>"), false},
      {"int with a comment", int_text("15<!-- -->00"), false},
      {"double +0.005", double_text("+0.005"), true},
      {"double .005", double_text(".005"), true},
      {"double 5.", double_text("5."), true},
      {"double -0", double_text("-0"), true},
      {"double 007.50", double_text("007.50"), true},
      {"double of 400 digits", double_text(std::string(400, '9').c_str()), false},
      {"double 5e-3", double_text("5e-3"), false},
      {"double with leading space", double_text(" 0.005"), false},
      {"double inf", double_text("inf"), false},
      {"double nan", double_text("nan"), false},
      {"double empty", double_text(""), false},
      {"double .", double_text("."), false},
      {"double 1.2.3", double_text("1.2.3"), false},
      {"fault reply", fault_body, false},
      {"document type declaration",
       replaced(base, declaration, declaration + "<!DOCTYPE methodResponse>"), false},
      {"processing instruction", replaced(base, "<params>", "<params><?tarnstock x?>"), false},
      {"comment between elements", replaced(base, "<params>", "<params><!-- x -->"), false},
      {"attribute", replaced(base, "<struct>", "<struct a=\"1\">"), false},
      {"text between elements", replaced(base, "<params>", "<params>x"), false},
      {"Latin-1 declared", replaced(base, "UTF-8", "ISO-8859-1"), false},
      {"byte order mark", "\xef\xbb\xbf" + base, false},
      {"nested skipped member",
       replaced(base, struct_0_end, extra_member("<array><data></data></array>")), false},
      {"skipped boolean member", replaced(base, struct_0_end, extra_member("<boolean>1</boolean>")),
       false},
      {"skipped i8 member", replaced(base, struct_0_end, extra_member("<i8>5</i8>")), false},
      {"skipped member with a bad int", replaced(base, struct_0_end, extra_member("<int>x</int>")),
       false},
      {"skipped member with non-ASCII text",
       replaced(base, struct_0_end, extra_member("<string>\xc3\xa9</string>")), false},
      {"missing member", without_pmtu, false},
      {"duplicate member", replaced(base, member_pmtu, std::string(member_pmtu) + member_pmtu),
       false},
      {"member in the wrong struct",
       replaced(replaced(base, member_status, ""), struct_0_end,
                std::string(member_status) + struct_0_end),
       false},
      {"member name with a space", replaced(base, "<name>pmtu</name>", "<name> pmtu</name>"),
       false},
      {"i8 in an int field", replaced(base, "<i4>1500</i4>", "<i8>1500</i8>"), false},
      {"string in an int field", replaced(base, "<i4>1500</i4>", "<string>1500</string>"), false},
      {"untyped int field", replaced(base, "<i4>1500</i4>", "1500"), false},
      {"double in an int field", replaced(base, "<i4>1500</i4>", "<double>1500</double>"), false},
      {"int in a double field", replaced(base, rtt_min_value, "<value><i4>0</i4></value>"), false},
      {"counter of another type",
       replaced(base, "<name>tcpi_min_rtt</name>\r\n<value><i4>",
                "<name>tcpi_min_rtt</name>\r\n<value><double>1.0</double></value></member><member>"
                "<name>x</name><value><i4>"),
       false},
      {"eight structs", replaced(base, status_struct, ""), false},
      {"ten structs", replaced(base, status_struct, status_struct + status_struct), false},
      {"an int item",
       replaced(base, "<value><array><data>\r\n<value><struct>",
                "<value><i4>1</i4></value><value><array><data>\r\n<value><struct>"),
       false},
      {"more-flag a string", replaced(base, "<value><i4>1</i4></value>", "<value>1</value>"),
       false},
      {"more-flag a double",
       replaced(base, "<value><i4>1</i4></value>", "<value><double>1</double></value>"), false},
      {"empty array", empty_array, false},
      {"two params", replaced(base, "</param>", "</param><param><value>1</value></param>"), false},
      {"a call", replaced_all(base, "methodResponse", "methodCall"), false},
      {"unclosed", base.substr(0, base.size() - 20), false},
  };
  // Sharing one record lets a declined body follow one that was read, so reports left over from
  // the earlier case would be caught by the emptiness check below.
  reports_reply reply;
  for (const body_case& c : cases) {
    const bool read = reports_reply_read(c.body, reply);
    EXPECT_TRUE(read || !c.must_read) << c.what << " is left to the library";
    if (read) {
      EXPECT_EQ(reports_reply_difference(library_reports_reply_read(c.body), reply), "") << c.what;
    } else {
      EXPECT_TRUE(reply.reports.empty()) << c.what;
    }
  }
}

// Limits the library path enforces (the check's size and depth, the
// library's nesting) hold for the reader too.
TEST(ReportsReplyReader, LeavesRepliesPastTheLibraryLimitsToTheLibrary) {
  const std::string body = reply_body(0, edge_reports(2));
  reports_reply reply;
  const size_t size_limit = xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID);
  const size_t nesting_limit = xmlrpc_limit_get(XMLRPC_NESTING_LIMIT_ID);
  // One byte less than the body needs, so the size alone rules it out; the library path must
  // refuse it too.
  xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, body.size() - 1);
  EXPECT_FALSE(reports_reply_read(body, reply));
  EXPECT_FALSE(library_reports_reply_read(body).read);
  xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, size_limit);
  // A report value sits four levels deep: reply array, report array, struct, scalar. A limit of 3
  // is therefore one too few and 4 is just enough.
  xmlrpc_limit_set(XMLRPC_NESTING_LIMIT_ID, 3);
  EXPECT_FALSE(reports_reply_read(body, reply));
  EXPECT_FALSE(library_reports_reply_read(body).read);
  xmlrpc_limit_set(XMLRPC_NESTING_LIMIT_ID, 4);
  expect_read_as_library(body, reply);
  // The limits belong to the whole process, so both are restored; a failed expectation above does
  // not skip this line.
  xmlrpc_limit_set(XMLRPC_NESTING_LIMIT_ID, nesting_limit);
}

}  // namespace
}  // namespace tarnstock
