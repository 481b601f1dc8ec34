#include "controller/report_rows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/captured_output.h"
#include "controller/report_columns_testing.h"

namespace tarnstock {
namespace {

// The table at its start state; show_only leaves just the flow column and
// the given columns visible.
class ReportRows : public ::testing::Test {
 protected:
  void SetUp() override { report_table_init(table); }

  void show_only(std::initializer_list<int32_t> ids) {
    for (auto& column : table.columns) column.visible = column.column_number == column_flow;
    for (int32_t id : ids) table.columns[id].visible = true;
  }

  // What print_report_row writes for one report.
  std::string print(const report_record& report, int flow_number = 0) {
    const std::string written = captured_output(
        STDOUT_FILENO, [&] { print_report_row(table, settings, flow_number, first, report); });
    return written;
  }

  // A report of the given length in seconds, starting at the endpoint's
  // first report time.
  report_record report_of(int64_t seconds) const {
    report_record report;
    report.begin = first;
    report.end = {first.seconds + seconds, first.nanoseconds};
    return report;
  }

  report_table table;
  run_settings settings;
  timestamp first{100, 0};
};

TEST_F(ReportRows, DefaultColumnsWithHeadersAboveTheFirstRowOnly) {
  report_record report;
  report.begin = {100, 500000000};
  report.end = {101, 500000000};
  report.bytes_written = 1250000;  // 10 Mbit/s over the one second
  report.request_blocks_read = 4;
  report.iat_min = 0.1;
  report.iat_sum = 0.8;
  report.iat_max = 0.3;
  report.tcp.tcpi_snd_cwnd = 10;
  report.tcp.tcpi_snd_ssthresh = 0xffffffff;  // all bits set: -1 when read as signed
  report.tcp.tcpi_rtt = 1500;                 // microseconds
  report.tcp.tcpi_rttvar = 500;
  report.tcp.tcpi_rto = 204000;
  report.tcp.tcpi_snd_mss = 1448;
  report.pmtu = 1500;
  const std::string values =
      "  0.500  1.500  10.000000     0.00  100.000  200.000  300.000    10"
      "  UINT_MAX     0     0     0     0     0     0     0     0   1.5     0.5  204.0"
      "      open  1448  1500       n/a\n";  // the total retransmissions unknown

  EXPECT_EQ(print(report),
            "# ID  begin    end    through  transac  min IAT  avg IAT  max IAT  cwnd"
            "      ssth  uack  sack  lost  retr  tret  fack  reor  bkof   rtt  rttvar    rto"
            "  ca state  smss  pmtu  tot retr\n"
            "#       [s]    [s]   [Mbit/s]    [#/s]     [ms]     [ms]     [ms]   [#]"
            "       [#]   [#]   [#]   [#]   [#]   [#]   [#]   [#]   [#]  [ms]    [ms]   [ms]"
            "             [B]   [B]       [#]\n"
            "S  0" +
                values);

  // The same widths again: the row alone; the destination and flow number
  // fill the flow column.
  report.endpoint = endpoint_destination;
  EXPECT_EQ(print(report, 12), "D 12" + values);
  EXPECT_EQ(table.row_count, 2);
}

// The kernel's total retransmissions: its count where the daemon sent it,
// "n/a" where it did not (an older daemon or kernel), never a made-up 0.
TEST_F(ReportRows, TotalRetransmissionsShowUnknownApart) {
  const struct {
    const char* text;
    uint32_t known;
    uint32_t total;
    const char* shown;
  } cases[] = {
      {"counted", tcp_counter_total_retrans, 331, "331"},
      {"none retransmitted", tcp_counter_total_retrans, 0, "0"},
      {"other counters only", tcp_counters_all & ~tcp_counter_total_retrans, 331, "n/a"},
      {"not sent", 0, 0, "n/a"},
  };
  for (const auto& c : cases) {
    SetUp();
    show_only({column_total_retrans});
    report_record report = report_of(1);
    report.counters.known = c.known;
    report.counters.total_retrans = c.total;
    EXPECT_EQ(print(report), std::string("# ID  tot retr\n#          [#]\nS  0  ") +
                                 std::string(8 - std::strlen(c.shown), ' ') + c.shown + "\n")
        << c.text;
  }
}

// One visible numeric column, values from request_blocks_written: the width
// after each row and whether the headers were printed above it.
TEST_F(ReportRows, ColumnsGrowAtOnceAndShrinkOnTheSixthRowTooWide) {
  struct step {
    uint32_t value;
    uint64_t width;
    bool headers;
  };
  const struct {
    const char* text;
    std::vector<step> steps;
  } cases[] = {
      {"grows at once, stays",
       {{12345, 5, true}, {1234567, 7, true}, {1234567, 7, false}, {1, 7, false}}},
      {"shrinks on the sixth row more than one character too wide",
       {{123456789, 9, true},
        {12345, 9, false},
        {12345, 9, false},
        {12345, 9, false},
        {12345, 9, false},
        {12345, 9, false},
        {12345, 5, true},
        {12345, 5, false}}},
      {"one character narrower never shrinks",
       {{123456789, 9, true},
        {12345678, 9, false},
        {12345678, 9, false},
        {12345678, 9, false},
        {12345678, 9, false},
        {12345678, 9, false},
        {12345678, 9, false},
        {12345678, 9, false}}},
      {"a fitting row starts the count again",
       {{123456789, 9, true},
        {12345, 9, false},
        {12345, 9, false},
        {12345, 9, false},
        {12345, 9, false},
        {12345, 9, false},
        {12345678, 9, false},
        {12345, 9, false},
        {12345, 9, false},
        {12345, 9, false},
        {12345, 9, false},
        {12345, 9, false},
        {12345, 5, true}}},
      {"never narrower than the header", {{7, 4, true}, {123456, 6, true}}},
  };
  for (const auto& c : cases) {
    SetUp();
    show_only({column_requests});
    table.row_count = 1;  // keep the 25-row rule out of the way
    for (size_t k = 0; k < c.steps.size(); ++k) {
      report_record report = report_of(1);
      report.request_blocks_written = c.steps[k].value;
      const std::string out = print(report);
      const bool headers = out.find("requ") != std::string::npos;
      EXPECT_EQ(table.columns[column_requests].width, c.steps[k].width) << c.text << ", row " << k;
      EXPECT_EQ(headers, c.steps[k].headers) << c.text << ", row " << k;
    }
  }
}

TEST_F(ReportRows, ShrinkingRowPrintsHeadersInTheNewWidth) {
  show_only({column_requests});
  report_record report = report_of(1);
  report.request_blocks_written = 123456789;
  EXPECT_EQ(print(report), "# ID       requ\n#           [#]\nS  0  123456789\n");
  report.request_blocks_written = 12345;
  for (int k = 0; k < 5; ++k) EXPECT_EQ(print(report), "S  0      12345\n") << k;
  EXPECT_EQ(print(report), "# ID   requ\n#       [#]\nS  0  12345\n");
}

TEST_F(ReportRows, LabelsSetTheSmallestWidth) {
  show_only({column_throughput, column_transactions, column_ca_state});
  report_record report = report_of(1);
  report.bytes_written = 1;
  EXPECT_EQ(print(report),
            "# ID   through  transac  ca state\n"
            "#     [Mbit/s]    [#/s]          \n"
            "S  0  0.000008     0.00      open\n");
}

TEST_F(ReportRows, HeadersRepeatEvery25RowsAndAfterTheCountWraps) {
  show_only({column_requests});
  const report_record report = report_of(1);
  std::vector<int> header_rows;
  for (int row = 1; row <= 51; ++row) {
    if (print(report).find("requ") != std::string::npos) header_rows.push_back(row);
  }
  EXPECT_EQ(header_rows, (std::vector<int>{1, 26, 51}));

  // 65535 is no multiple of 25; the count then wraps to 0, which is.
  table.row_count = 65535;
  EXPECT_EQ(print(report), "S  0     0\n");
  EXPECT_EQ(table.row_count, 0);
  EXPECT_EQ(print(report), "# ID  requ\n#      [#]\nS  0     0\n");
}

TEST_F(ReportRows, SymbolicValues) {
  const struct {
    double value;
    int precision;
    bool show_symbolic;
    const char* text;
  } cases[] = {
      {-1, 0, true, "UINT_MAX"},
      {65535, 0, true, "USHRT_MAX"},
      {2147483647, 0, true, "INT_MAX"},
      {65535.75, 6, true, "USHRT_MAX"},       // the integer part counts, in any column
      {4294967295.0, 0, true, "4294967295"},  // does not fit an int: a number
      {65534, 0, true, "65534"},
      {-1, 0, false, "-1"},
      {65535, 0, false, "65535"},
      {2147483647, 0, false, "2147483647"},
      {65535.75, 6, false, "65535.750000"},
  };
  for (const auto& c : cases) {
    report_table_init(table);
    row_texts texts;
    add_numeric_column(table, c.show_symbolic, texts, column_throughput, c.precision, c.value);
    const size_t start = texts.value_line.find_first_not_of(' ');
    EXPECT_EQ(texts.value_line.substr(start), c.text) << c.value << " " << c.show_symbolic;
  }
}

// Numbers are formatted without printf but must read exactly as its
// "%*.*f" in the column's field: random values of every magnitude and sign,
// -0, infinities and NaN of either sign (shown as "nan"), at the precisions
// the table uses, in one column whose width keeps changing.
TEST_F(ReportRows, NumbersReadAsPrintfWouldPrintThem) {
  constexpr int precisions[] = {0, 1, 2, 3, 6};
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double specials[] = {0.0, -0.0, -0.0004, 0.0005, 2.5, inf, -inf, nan, -nan, 1e300};
  std::mt19937_64 random(20240502);
  std::uniform_real_distribution<double> magnitude(-8, 14);
  for (int k = 0; k < 30000; ++k) {
    const int precision = precisions[k % std::size(precisions)];
    double value = specials[k % std::size(specials)];
    if (k % 3 == 1) value = std::bit_cast<double>(random());
    if (k % 3 == 2) value = std::pow(10.0, magnitude(random)) * (k % 2 == 0 ? 1 : -1);
    row_texts texts;
    add_numeric_column(table, false, texts, column_throughput, precision, value);
    const int field = static_cast<int>(table.columns[column_throughput].width + 2);
    char expected[512];
    std::snprintf(expected, sizeof expected, "%*.*f", field, precision,
                  std::isnan(value) ? nan : value);
    ASSERT_EQ(texts.value_line, expected) << std::hexfloat << value << " ." << precision;
    std::snprintf(expected, sizeof expected, "%*s", field, "through");
    ASSERT_EQ(texts.header_line, expected) << std::hexfloat << value << " ." << precision;
  }
}

// Where the symbolic texts start and stop: the integer part decides, the
// sign of a fraction does not make -1.
TEST_F(ReportRows, SymbolicValuesAtTheirEdges) {
  const struct {
    double value;
    int precision;
    const char* text;
  } cases[] = {
      {-1.999, 3, "UINT_MAX"},
      {-0.999, 3, "-0.999"},
      {-2.0, 0, "-2"},
      {65535.999, 3, "USHRT_MAX"},
      {65536.0, 0, "65536"},
      {65534.999, 3, "65534.999"},
      {2147483647.5, 1, "INT_MAX"},
      {2147483648.0, 0, "2147483648"},
      {-2147483648.5, 0, "-2147483648"},  // fits an int, no symbol; the half goes to even
  };
  for (const auto& c : cases) {
    report_table_init(table);
    row_texts texts;
    add_numeric_column(table, true, texts, column_throughput, c.precision, c.value);
    const size_t start = texts.value_line.find_first_not_of(' ');
    EXPECT_EQ(texts.value_line.substr(start), c.text) << c.value;
  }
}

TEST_F(ReportRows, HiddenColumnsAddNothingAndNeverChange) {
  row_texts texts;
  table.columns[column_requests].visible = false;
  EXPECT_FALSE(add_numeric_column(table, true, texts, column_requests, 0, 12345));
  EXPECT_FALSE(add_numeric_column(table, true, texts, column_requests, 0, -1));  // symbolic
  EXPECT_FALSE(add_text_column(table, texts, column_requests, "long text"));
  EXPECT_EQ(texts.value_line + texts.header_line + texts.unit_line, "");
  EXPECT_EQ(table.columns[column_requests].width, 0u);
}

TEST_F(ReportRows, InfinityWithoutResponsesOrRequests) {
  show_only({column_rtt_min, column_rtt_avg, column_rtt_max, column_iat_min, column_iat_avg,
             column_iat_max, column_delay_min, column_delay_avg, column_delay_max});
  const std::string headers =
      "# ID  min RTT  avg RTT  max RTT  min IAT  avg IAT  max IAT  min DLY  avg DLY  max DLY\n"
      "#        [ms]     [ms]     [ms]     [ms]     [ms]     [ms]     [ms]     [ms]     [ms]\n";

  report_record report = report_of(1);  // no blocks read: start values, sums 0
  report.response_blocks_written = 3;
  report.request_blocks_written = 3;
  EXPECT_EQ(print(report),
            headers +
                "S  0      inf      inf      inf      inf      inf      inf      inf      "
                "inf      inf\n");

  // Blocks read, but the sums are 0: still no measurement.
  report.response_blocks_read = 2;
  report.request_blocks_read = 2;
  EXPECT_EQ(print(report),
            "S  0      inf      inf      inf      inf      inf      inf      inf      inf      "
            "inf\n");

  report.rtt_min = 0.001;
  report.rtt_sum = 0.003;
  report.rtt_max = 0.002;
  report.iat_min = 0.01;
  report.iat_sum = 0.03;
  report.iat_max = 0.02;
  report.delay_min = 0.0001;
  report.delay_sum = 0.0003;
  report.delay_max = 0.0002;
  EXPECT_EQ(print(report),
            "S  0    1.000    1.500    2.000   10.000   15.000   20.000    0.100    0.150    "
            "0.200\n");
}

// Each average divides by the count of its own samples: RTTs by the
// responses read, gaps and delays by the requests read. The counts differ
// here, as they do whenever responses lag behind their requests.
TEST_F(ReportRows, AveragesDivideByTheirOwnCounts) {
  show_only({column_rtt_avg, column_iat_avg, column_delay_avg});
  report_record report = report_of(1);
  report.request_blocks_written = 6;
  report.response_blocks_written = 2;
  report.response_blocks_read = 4;
  report.request_blocks_read = 3;
  report.rtt_min = report.rtt_max = 0.003;
  report.rtt_sum = 0.012;  // 4 responses of 3 ms
  report.iat_min = report.iat_max = 0.01;
  report.iat_sum = 0.03;  // 3 gaps of 10 ms
  report.delay_min = report.delay_max = 0.002;
  report.delay_sum = 0.006;  // 3 delays of 2 ms
  EXPECT_EQ(print(report),
            "# ID  avg RTT  avg IAT  avg DLY\n"
            "#        [ms]     [ms]     [ms]\n"
            "S  0    3.000   10.000    2.000\n");
}

TEST_F(ReportRows, ZeroLengthIntervalPrintsInfAndNan) {
  show_only({column_throughput, column_transactions});
  report_record report = report_of(0);
  report.bytes_written = 1000;
  report.response_blocks_read = 5;
  EXPECT_EQ(print(report),
            "# ID   through  transac\n"
            "#     [Mbit/s]    [#/s]\n"
            "S  0       inf      inf\n");
  report.bytes_written = 0;
  report.response_blocks_read = 0;
  EXPECT_EQ(print(report), "S  0       nan      nan\n");
}

TEST_F(ReportRows, CaStateTexts) {
  const char* const texts[] = {"open", "disorder", "cwr", "recover", "loss", "unknown"};
  for (uint32_t state = 0; state <= 5; ++state) {
    EXPECT_STREQ(ca_state_text(state), texts[state]) << state;
  }
  EXPECT_STREQ(ca_state_text(0xffffffff), "unknown");
}

TEST_F(ReportRows, MebibytesPerSecondWithItsUnit) {
  show_only({column_throughput});
  settings.throughput_mib = true;
  change_column_unit(table, column_throughput, unit_mebibytes_per_second);
  report_record report = report_of(2);
  report.bytes_written = 3 * 1048576;  // 1.5 MiB/s
  EXPECT_EQ(print(report), "# ID   through\n#      [MiB/s]\nS  0  1.500000\n");
}

TEST_F(ReportRows, KernelValuesAreSignedAndTimesInMilliseconds) {
  show_only({column_cwnd, column_rtt, column_rto});
  report_record report = report_of(1);
  report.tcp.tcpi_snd_cwnd = 0xfffffffe;  // -2 when read as signed
  report.tcp.tcpi_rtt = 12345;            // microseconds
  report.tcp.tcpi_rto = 200000;
  EXPECT_EQ(print(report),
            "# ID  cwnd   rtt    rto\n"
            "#      [#]  [ms]   [ms]\n"
            "S  0    -2  12.3  200.0\n");
}

}  // namespace
}  // namespace tarnstock
