#include "controller/json_lines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "controller/final_report.h"

namespace tarnstock {
namespace {

using nlohmann::json;

// The one line in text, parsed; fails the test unless text is exactly one
// line that parses.
json parse_line(const std::string& text) {
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  return json::parse(text);
}

// A report of a bulk source over 0.5 s from 1700000000.25 s on.
report_record bulk_source_report() {
  report_record r;
  r.id = 7;
  r.endpoint = endpoint_source;
  r.type = report_kind_interval;
  r.begin = {1700000000, 250000000};
  r.end = {1700000000, 750000000};
  r.bytes_written = 1000000;
  r.request_blocks_written = 123;
  r.tcp.tcpi_snd_cwnd = 10;
  r.tcp.tcpi_snd_ssthresh = 2147483647;  // the table's INT_MAX
  r.tcp.tcpi_unacked = 0xFFFFFFFF;       // the table's UINT_MAX
  r.tcp.tcpi_rtt = 1500;
  r.pmtu = 65535;
  r.status = ('n' << 8) | 'o';
  return r;
}

TEST(JsonTimeText, IsUtcIso8601WithMicroseconds) {
  struct time_case {
    timestamp t;
    const char* text;
  };
  const time_case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00.000000Z"},
      {{1700000000, 123456789}, "2023-11-14T22:13:20.123456Z"},   // cut, not rounded
      {{1700000000, 2999999999}, "2023-11-14T22:13:22.999999Z"},  // normalised first
      {{1700000000, -1}, "2023-11-14T22:13:19.999999Z"},
      {{-1, 0}, "1969-12-31T23:59:59.000000Z"},
      {{1709208000, 0}, "2024-02-29T12:00:00.000000Z"},
      {{253402300799, 999999999}, "9999-12-31T23:59:59.999999Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00.000000Z"},
  };
  for (const time_case& c : cases) {
    char text[json_time_text_size];
    EXPECT_TRUE(json_time_text(c.t, text)) << c.text;
    EXPECT_STREQ(text, c.text);
  }
  // Years ISO 8601's four digits cannot hold.
  for (const timestamp t : {timestamp{253402300800, 0}, timestamp{-62167219201, 0},
                            timestamp{INT64_MAX, 0}, timestamp{INT64_MIN, 0}}) {
    char text[json_time_text_size];
    EXPECT_FALSE(json_time_text(t, text)) << t.seconds;
    EXPECT_STREQ(text, "");
  }
}

TEST(JsonTimeText, AgreesWithGmtimeOnEveryDayFrom1900To2100) {
  constexpr int64_t first_day = -25567;  // 1900-01-01
  constexpr int64_t last_day = 47482;    // 2100-01-01
  for (int64_t day = first_day; day <= last_day; ++day) {
    const time_t seconds = static_cast<time_t>(day * 86400 + 86399);
    std::tm utc{};
    ASSERT_NE(gmtime_r(&seconds, &utc), nullptr);
    char expected[64];
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S.000001Z", &utc);
    char text[json_time_text_size];
    ASSERT_TRUE(json_time_text({seconds, 1000}, text));
    ASSERT_STREQ(text, expected) << "day " << day;
  }
}

TEST(JsonIntervalLine, CarriesEveryValueWithItsUnit) {
  const report_record r = bulk_source_report();
  std::string out = "earlier line\n";
  json_append_interval_line(out, 3, {1700000000, 0}, r);
  ASSERT_EQ(out.rfind("earlier line\n", 0), 0u);  // appended, nothing replaced
  const json line = parse_line(out.substr(std::strlen("earlier line\n")));

  EXPECT_EQ(line["kind"], "interval");
  EXPECT_EQ(line["flow"], 3);  // the controller's flow number, not the daemon's id
  EXPECT_EQ(line["endpoint"], "source");
  EXPECT_EQ(line["begin"], "2023-11-14T22:13:20.250000Z");
  EXPECT_EQ(line["end"], "2023-11-14T22:13:20.750000Z");
  EXPECT_EQ(line["begin_offset_s"], 0.25);
  EXPECT_EQ(line["end_offset_s"], 0.75);
  EXPECT_EQ(line["bytes_written"], 1000000);
  EXPECT_EQ(line["request_blocks_written"], 123);
  EXPECT_EQ(line["throughput_out_bit_per_s"], 16000000);  // 1e6 B * 8 / 0.5 s
  EXPECT_EQ(line["throughput_in_bit_per_s"], 0);
  EXPECT_EQ(line["transactions_per_s"], 0);
  // Kernel values are the kernel's unsigned numbers, never symbols.
  EXPECT_EQ(line["tcpi_snd_ssthresh"], 2147483647);
  EXPECT_EQ(line["tcpi_unacked"], 4294967295u);
  EXPECT_EQ(line["tcpi_rtt_us"], 1500);
  EXPECT_EQ(line["pmtu_bytes"], 65535);
  EXPECT_EQ(line["status"], ('n' << 8) | 'o');
  // No response and no request came in: the statistics are undefined.
  for (const char* key : {"rtt_min_ms", "rtt_avg_ms", "rtt_max_ms", "iat_min_ms", "iat_avg_ms",
                          "iat_max_ms", "delay_min_ms", "delay_avg_ms", "delay_max_ms"}) {
    EXPECT_TRUE(line.at(key).is_null()) << key;
  }
  // A daemon that sent no cumulative counters leaves them unknown, not 0.
  for (const char* key :
       {"total_retrans", "bytes_retrans", "delivery_rate_bytes_per_s", "kernel_min_rtt_us"}) {
    EXPECT_TRUE(line.at(key).is_null()) << key;
  }
  EXPECT_FALSE(line.contains("imtu_bytes"));  // final reports only
}

// The kernel's values follow one another under their keys in the order the
// lines have always had, each with its own value.
TEST(JsonIntervalLine, KernelValuesInTheirOrder) {
  report_record r = bulk_source_report();
  uint32_t value = 1;
  for (auto field :
       {&tcp_snapshot::tcpi_snd_cwnd, &tcp_snapshot::tcpi_snd_ssthresh, &tcp_snapshot::tcpi_unacked,
        &tcp_snapshot::tcpi_sacked, &tcp_snapshot::tcpi_lost, &tcp_snapshot::tcpi_retrans,
        &tcp_snapshot::tcpi_retransmits, &tcp_snapshot::tcpi_fackets,
        &tcp_snapshot::tcpi_reordering, &tcp_snapshot::tcpi_rtt, &tcp_snapshot::tcpi_rttvar,
        &tcp_snapshot::tcpi_rto, &tcp_snapshot::tcpi_backoff, &tcp_snapshot::tcpi_snd_mss,
        &tcp_snapshot::tcpi_ca_state}) {
    r.tcp.*field = value++;
  }
  std::string out;
  json_append_interval_line(out, 3, {1700000000, 0}, r);
  EXPECT_NE(out.find("\"delay_max_ms\":null,\"tcpi_snd_cwnd\":1,\"tcpi_snd_ssthresh\":2,"
                     "\"tcpi_unacked\":3,\"tcpi_sacked\":4,\"tcpi_lost\":5,\"tcpi_retrans\":6,"
                     "\"tcpi_retransmits\":7,\"tcpi_fackets\":8,\"tcpi_reordering\":9,"
                     "\"tcpi_rtt_us\":10,\"tcpi_rttvar_us\":11,\"tcpi_rto_us\":12,"
                     "\"tcpi_backoff\":13,\"tcpi_snd_mss_bytes\":14,\"tcpi_ca_state\":15,"
                     "\"total_retrans\":null,"),
            std::string::npos)
      << out;
}

TEST(JsonIntervalLine, StatisticsAndCountersWhenPresent) {
  report_record r = bulk_source_report();
  r.response_blocks_read = 4;
  r.rtt_min = 0.001;
  r.rtt_max = 0.004;
  r.rtt_sum = 0.010;
  r.request_blocks_read = 2;
  r.iat_min = 0.0005;
  r.iat_max = 0.0015;
  r.iat_sum = 0.002;
  r.counters = {5, 7240, 125000000, 42, tcp_counters_all};
  std::string out;
  json_append_interval_line(out, 0, r.begin, r);
  const json line = parse_line(out);
  EXPECT_EQ(line["rtt_min_ms"], 1);
  EXPECT_EQ(line["rtt_avg_ms"], 2.5);
  EXPECT_EQ(line["rtt_max_ms"], 4);
  EXPECT_EQ(line["iat_avg_ms"], 1);  // an interval averages over its requests
  EXPECT_TRUE(line["delay_avg_ms"].is_null());
  EXPECT_EQ(line["transactions_per_s"], 8);
  EXPECT_EQ(line["total_retrans"], 5);
  EXPECT_EQ(line["bytes_retrans"], 7240);
  EXPECT_EQ(line["delivery_rate_bytes_per_s"], 125000000);
  EXPECT_EQ(line["kernel_min_rtt_us"], 42);
}

TEST(JsonIntervalLine, UndefinedNumbersAreNull) {
  // A report that covers no time has no rates; one that came from a daemon
  // with broken statistics has no finite averages. Neither may write inf
  // or nan, which no JSON reader takes.
  report_record r = bulk_source_report();
  r.end = r.begin;
  r.response_blocks_read = 1;
  r.rtt_sum = 1e308;  // in milliseconds past the double's range
  r.rtt_max = std::numeric_limits<double>::quiet_NaN();
  std::string out;
  json_append_interval_line(out, 0, r.begin, r);
  const json line = parse_line(out);
  EXPECT_TRUE(line["throughput_out_bit_per_s"].is_null());
  EXPECT_TRUE(line["transactions_per_s"].is_null());
  EXPECT_TRUE(line["rtt_avg_ms"].is_null());
  EXPECT_TRUE(line["rtt_max_ms"].is_null());
  // The start value of a minimum is huge but finite, in exponent form.
  EXPECT_DOUBLE_EQ(line["rtt_min_ms"].get<double>(), statistics_minimum_start * 1000);
  EXPECT_EQ(out.find("inf"), std::string::npos) << out;
  EXPECT_EQ(out.find("nan"), std::string::npos) << out;
}

TEST(JsonFinalLine, MatchesTheFinalReportsRates) {
  controller_flow flow;
  flow.settings[endpoint_destination].read_duration = 2;
  flow.settings[endpoint_destination].read_delay = 0.5;
  flow.first_report_begin[endpoint_destination] = {1700000000, 0};
  report_record r;
  r.endpoint = endpoint_destination;
  r.type = report_kind_final;
  r.begin = {1700000000, 0};
  r.end = {1700000002, 500000000};
  r.bytes_read = 3000000;
  r.request_blocks_read = 3;
  r.iat_min = 0.25;
  r.iat_max = 0.75;
  r.iat_sum = 1;
  r.delay_min = r.delay_max = 0.001;
  r.delay_sum = 0.003;
  r.response_blocks_read = 4;  // of its own requests, answered by the peer
  r.rtt_min = 0.001;
  r.rtt_max = 0.004;
  r.rtt_sum = 0.010;
  r.imtu = 1500;
  std::string out;
  json_append_final_line(out, flow, 1, endpoint_destination, &r);
  const json line = parse_line(out);
  EXPECT_EQ(line["kind"], "final");
  EXPECT_EQ(line["flow"], 1);
  EXPECT_EQ(line["endpoint"], "destination");
  EXPECT_EQ(line["received"], true);
  EXPECT_EQ(line["imtu_bytes"], 1500);
  // Over the real reading time, 2.5 s less the 0.5 s delay, as the final
  // line of the table counts.
  const final_rates rates = final_report_rates(flow.settings[endpoint_destination], r);
  EXPECT_EQ(line["rate_duration_s"], 2);
  EXPECT_EQ(line["throughput_in_bit_per_s"], rates.in_bytes_per_second * 8);
  EXPECT_EQ(line["throughput_in_bit_per_s"], 12000000);
  EXPECT_EQ(line["iat_avg_ms"], 500);  // over the whole flow: 3 blocks, 2 gaps
  EXPECT_EQ(line["delay_avg_ms"], 1);
  EXPECT_EQ(line["rtt_avg_ms"], 2.5);  // per response, not per request read
}

TEST(JsonFinalLine, MissingReportSaysSoAndCarriesNoValues) {
  controller_flow flow;
  std::string out;
  json_append_final_line(out, flow, 0, endpoint_source, nullptr);
  const json line = parse_line(out);
  EXPECT_EQ(line, json::parse(R"({"kind":"final","flow":0,"endpoint":"source",
                                  "received":false})"));
}

TEST(JsonRunLine, EscapesTextsFromDaemonsAndTheCommandLine) {
  auto state = std::make_unique<controller_state>();
  controller_state_set_defaults(*state);
  state->settings.num_flows = 1;
  // What a hostile daemon may send: quotes, backslashes, control
  // characters, bytes that are not UTF-8, and a line break that would end
  // the JSON line.
  auto daemon = std::make_unique<daemon_record>();
  daemon->server_uuid = "uuid-1";
  daemon->version = "0.8.2\"}";
  daemon->os_name = std::string("Li\"nux\\\n\x01\x7f", 10);
  daemon->os_release = "6.1\xff\xfe-bad";
  flow_set_defaults(state->flows[0]);
  state->flows[0].endpoint[endpoint_source].daemon_entry = daemon.get();
  state->flows[0].endpoint[endpoint_source].data_address = "h\xc3\xa9st\t";
  state->flows[0].rate_text[endpoint_source] = "1M\"B";
  state->daemons.daemons.push_back(std::move(daemon));

  const std::string text = json_run_line(*state);
  const json line = parse_line(text);
  EXPECT_EQ(line["kind"], "run");
  EXPECT_EQ(line["version"], "0.8.2");
  EXPECT_EQ(line["num_flows"], 1);
  ASSERT_EQ(line["daemons"].size(), 1u);
  EXPECT_EQ(line["daemons"][0]["version"], "0.8.2\"}");
  EXPECT_EQ(line["daemons"][0]["os_name"], std::string("Li\"nux\\\n\x01\x7f", 10));
  EXPECT_EQ(line["daemons"][0]["os_release"], "6.1\xef\xbf\xbd\xef\xbf\xbd-bad");  // U+FFFD
  const json& source = line["flows"][0]["source"];
  EXPECT_EQ(source["daemon_uuid"], "uuid-1");
  EXPECT_EQ(source["data_address"], "h\xc3\xa9st\t");
  EXPECT_EQ(source["rate"], "1M\"B");
  EXPECT_TRUE(line["flows"][0]["destination"]["daemon_uuid"].is_null());
}

TEST(JsonEndLine, SaysWhetherTheRunWasInterrupted) {
  std::string out;
  json_append_end_line(out, true, 2);
  const json line = parse_line(out);
  EXPECT_EQ(line["kind"], "end");
  EXPECT_EQ(line["interrupted"], true);
  EXPECT_EQ(line["unmatched_reports"], 2);
  EXPECT_TRUE(line["time"].is_string());
}

}  // namespace
}  // namespace tarnstock
