/*
 * Checks the exact text of the final report and the header line, captured from standard output.
 * The fixture builds one finished flow by hand, with its settings completed by flows_complete and
 * its daemon answers and final reports filled in directly, so no daemon runs. Most tests alter
 * that state, print once and compare whole lines, which pins the order, separators and rounding of
 * the fragments as well as their values. Printing releases the stored reports, so the table-driven
 * tests call SetUp again before each case.
 */
#include "controller/final_report.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/captured_output.h"
#include "controller/command_line.h"

namespace tarnstock {
namespace {

// Short names for the endpoint indexes. The line helper below counts on the source being 0 and the
// destination 1.
constexpr int S = endpoint_source;
constexpr int D = endpoint_destination;

// One default bulk flow on the local daemon, completed as after the command
// line: the source writes 10 s, the destination reads for as long. Each
// endpoint has a final report of a 10-second span.
class FinalReport : public ::testing::Test {
 protected:
  // Also called by the tests themselves, at the start of each table case, to get back to the same
  // flow after the previous case changed it and printing released its reports.
  void SetUp() override {
    controller_state_set_defaults(state);
    // Has to precede flows_complete, which refuses a largest flow id that is not below the number
    // of flows.
    state.settings.num_flows = 1;
    // Gives the endpoints their control targets and copies the source's write duration into the
    // destination's read duration. Without that copy the destination would have a duration of 0
    // and its throughput would show as 0.
    ASSERT_EQ(flows_complete(state, 0).action, action_continue);
    daemon.os_name = "Linux";
    daemon.os_release = "6.1.0";
    for (int flow = 0; flow < 2; ++flow) prepare(flow);

    report_record& source = final_report(0, S);
    source.bytes_written = 1250000;  // 1 Mbit/s over 10 s
    source.request_blocks_written = 152;
    report_record& destination = final_report(0, D);
    destination.bytes_read = 1250000;
    // With the sums below, the average IAT is 6 s / 100 gaps = 60 ms and the average delay 0.0505
    // s / 101 blocks = 0.5 ms. Dividing by the wrong one of the two counts would change the
    // printed digits.
    destination.request_blocks_read = 101;  // 100 gaps between them
    destination.iat_min = 0.001;
    destination.iat_sum = 6;
    destination.iat_max = 0.2;
    destination.delay_min = 0.0001;
    destination.delay_sum = 0.0505;
    destination.delay_max = 0.002;
    // 10 Mbit/s delivered, 23 us at best.
    source.counters = destination.counters = counters_sent;
  }

  // Fills in what the daemons answer during preparation, alike for both endpoints. The flow keeps
  // a pointer to the fixture's daemon record, so a change to that record shows on every line.
  void prepare(int index) {
    controller_flow& flow = state.flows[index];
    flow.random_seed = 1234;
    for (endpoint_info& info : flow.endpoint) {
      info.daemon_entry = &daemon;
      info.real_send_buffer_size = 16384;
      info.real_read_buffer_size = 131072;
    }
  }

  // Stores a fresh final report from second 1000 to second 1010, replacing any earlier one. The
  // reference is good until the report is replaced or printed, since printing releases it.
  report_record& final_report(int index, int endpoint) {
    auto& stored = state.flows[index].stored_final_report[endpoint];
    stored = std::make_unique<report_record>();
    stored->type = report_kind_final;
    stored->begin = {1000, 0};
    stored->end = {1010, 0};
    return *stored;
  }

  // Captures at the level of the file descriptor. The reports are gone afterwards, so a second
  // call without SetUp would give error lines.
  std::string print() {
    const std::string written = captured_output(STDOUT_FILENO, [&] { print_final_report(state); });
    return written;
  }

  // The printed line of flow 0's endpoint.
  std::string line(int endpoint) {
    std::istringstream lines(print());
    std::string text;
    // The output starts with an empty line, followed by the source and the destination line. For
    // the source two reads are made, empty line then source; for the destination three. The last
    // one read stays in text.
    for (int k = 0; k <= 1 + endpoint; ++k) std::getline(lines, text);
    return text;
  }

  // In order: 3 retransmissions, 4344 bytes retransmitted, 1250000 bytes per second delivered, 23
  // microseconds of minimum RTT, and the mask that marks all of them as known. 1250000 / 10^6 * 8
  // gives the 10 Mbit/s in the text below.
  static constexpr tcp_counters counters_sent = {3, 4344, 1250000, 23, tcp_counters_all};
  // The line's end for counters_sent.
  const std::string counters =
      ", total retransmissions = 3 [#], bytes retransmitted = 4344 [B], delivery rate = "
      "10.000000 [Mbit/s], kernel min RTT = 0.023 [ms]";

  // Declared before the reference that is bound to it, because members are initialized in the
  // order of their declaration.
  std::unique_ptr<controller_state> owner = std::make_unique<controller_state>();
  controller_state& state = *owner;
  daemon_record daemon;
};

// The destination line has no duration fragment, as that endpoint writes nothing, yet its
// throughput is still taken over the 10 s of reading: 1250000 / 10 * 8 / 10^6 = 1 Mbit/s.
TEST_F(FinalReport, DefaultBulkFlow) {
  const std::string source =
      "# ID   0 S: localhost (Linux 6.1.0), random seed: 1234, sbuf = 16384/0 [B] "
      "(real/req), rbuf = 131072/0 [B] (real/req), duration = 10.000/10.000 [s] "
      "(real/req), through = 1.000000/0.000000 [Mbit/s] (out/in), request blocks = 152/0 "
      "[#] (out/in)";
  const std::string destination =
      "# ID   0 D: localhost (Linux 6.1.0), random seed: 1234, sbuf = 16384/0 [B] "
      "(real/req), rbuf = 131072/0 [B] (real/req), through = 0.000000/1.000000 [Mbit/s] "
      "(out/in), request blocks = 0/101 [#] (out/in), IAT = 1.000/60.000/200.000 [ms] "
      "(min/avg/max), delay = 0.100/0.500/2.000 [ms] (min/avg/max)";
  // Compares the complete output, so an extra line or a missing blank line fails too.
  EXPECT_EQ(print(), "\n" + source + counters + "\n" + destination + counters + "\n");
  EXPECT_EQ(state.flows[0].stored_final_report[S], nullptr);
  EXPECT_EQ(state.flows[0].stored_final_report[D], nullptr);
}

// Changes to the default flow and the source line they give. Fragments
// that do not apply stay out.
TEST_F(FinalReport, SourceFragmentsInOrderAndByCondition) {
  const std::string start = "# ID   0 S: localhost (Linux 6.1.0), random seed: 1234, ";
  const std::string buffers = "sbuf = 16384/0 [B] (real/req), rbuf = 131072/0 [B] (real/req), ";
  const std::string bulk =
      "duration = 10.000/10.000 [s] (real/req), through = 1.000000/0.000000 "
      "[Mbit/s] (out/in)";
  const std::string requests = ", request blocks = 152/0 [#] (out/in)";
  // Each case alters the fresh state or the source's report, then names the full line it should
  // give. The text only labels a failure.
  const struct {
    const char* text;
    std::function<void(controller_state&, report_record&)> change;
    std::string expected;
  } cases[] = {
      {"-m", [](controller_state& s, report_record&) { s.settings.throughput_mib = true; },
       start + buffers +
           "duration = 10.000/10.000 [s] (real/req), through = 0.119209/0.000000 [MiB/s] "
           "(out/in)" +
           requests +
           ", total retransmissions = 3 [#], bytes retransmitted = 4344 [B], delivery rate = "
           "1.192093 [MiB/s], kernel min RTT = 0.023 [ms]"},
      {"-H s=host1/ctl:6000",
       [](controller_state& s, report_record&) {
         controller_flow& flow = s.flows[0];
         // With the data address changed as well, control host and port both differ from what
         // would be left out, so both are printed.
         flow.endpoint[S].data_address = "host1";
         flow.endpoint[S].target =
             &registry_find_or_add(s.registry, "http://ctl:6000/RPC2", "ctl", 6000);
       },
       "# ID   0 S: host1/ctl:6000 (Linux 6.1.0), random seed: 1234, " + buffers + bulk + requests +
           counters},
      {"control port alone differs",
       [](controller_state& s, report_record&) {
         // The control host still equals the data address, so only the port is added.
         s.flows[0].endpoint[S].target =
             &registry_find_or_add(s.registry, "http://localhost:6000/RPC2", "localhost", 6000);
       },
       "# ID   0 S: localhost:6000 (Linux 6.1.0), random seed: 1234, " + buffers + bulk + requests +
           counters},
      {"SMSS, PMTU, interface MTU, CC",
       [](controller_state& s, report_record& r) {
         r.tcp.tcpi_snd_mss = 32741;
         r.pmtu = 65535;
         // An MTU from the table, so the fragment carries its name; the next case uses one that is
         // not there.
         r.imtu = 16436;
         std::snprintf(s.flows[0].settings[S].cc_alg, cc_alg_size, "reno");
       },
       start + buffers +
           "SMSS = 32741 [B], PMTU = 65535 [B], Interface MTU = 16436 (Linux Loopback device) "
           "[B], CC = reno, " +
           bulk + requests + counters},
      {"an MTU not in the table", [](controller_state&, report_record& r) { r.imtu = 1234; },
       start + buffers + "Interface MTU = 1234 (unknown) [B], " + bulk + requests + counters},
      {"no blocks at all",
       [](controller_state&, report_record& r) { r.request_blocks_written = 0; },
       start + buffers + bulk + counters},
      {"responses written but none read: no RTT, no transactions",
       [](controller_state&, report_record& r) { r.response_blocks_written = 5; },
       start + buffers + bulk + requests + ", response blocks = 5/0 [#] (out/in)" + counters},
      {"responses read",
       [](controller_state&, report_record& r) {
         // Over the 10 s span this is 4 / 10 = 0.40 transactions per second, and the average RTT
         // is 0.01 s / 4 = 2.5 ms.
         r.response_blocks_read = 4;
         r.rtt_min = 0.001;
         r.rtt_sum = 0.01;
         r.rtt_max = 0.004;
       },
       start + buffers + bulk + ", transactions/s = 0.40 [#]" + requests +
           ", response blocks = 0/4 [#] (out/in), RTT = 1.000/2.500/4.000 [ms] (min/avg/max)" +
           counters},
      {"delays",
       [](controller_state& s, report_record&) {
         // The writing time drops to 10 - 2 = 8 s, which raises the rate to 1250000 / 8 * 8 / 10^6
         // = 1.25 Mbit/s. The read delay is shown but changes no rate, because this endpoint has
         // no read duration.
         s.flows[0].settings[S].write_delay = 2;
         s.flows[0].settings[S].read_delay = 1;
       },
       start + buffers +
           "duration = 8.000/10.000 [s] (real/req), write delay = 2.000 [s], read delay = 1.000 "
           "[s], through = 1.250000/0.000000 [Mbit/s] (out/in)" +
           requests + counters},
      {"rate and every flag",
       [](controller_state& s, report_record&) {
         controller_flow& flow = s.flows[0];
         flow_params& p = flow.settings[S];
         flow.rate_text[S] = "1Mb";
         p.elcn = p.cork = p.pushy = p.nonagle = p.mtcp = 1;
         // 46 is 0x2e, the form in which the line shows it.
         p.dscp = 46;
         flow.late_connect = flow.shutdown = true;
       },
       start + buffers + bulk + requests +
           ", rate = 1Mb, ELCN, TCP_CORK, PUSHY, TCP_NODELAY, TCP_MTCP, dscp = 0x2e, late "
           "connecting, calling shutdown" +
           counters},
      {"a span shorter than the delay: rates of 0",
       [](controller_state& s, report_record&) { s.flows[0].settings[S].write_delay = 12; },
       start + buffers +
           "duration = -2.000/10.000 [s] (real/req), write delay = 12.000 [s], through = "
           "0.000000/0.000000 [Mbit/s] (out/in)" +
           requests + counters},
      {"an older daemon sends no counters",
       [](controller_state&, report_record& r) { r.counters = tcp_counters{}; },
       start + buffers + bulk + requests +
           ", total retransmissions = unknown, bytes retransmitted = unknown, delivery rate = "
           "unknown, kernel min RTT = unknown"},
      {"a kernel without some counters; known ones at 0 stay 0",
       [](controller_state&, report_record& r) {
         // Only the first and last counters are marked as known. All four values are 0, so the
         // mask alone makes the difference between a printed 0 and "unknown".
         r.counters = {0, 0, 0, 0, tcp_counter_total_retrans | tcp_counter_min_rtt};
       },
       start + buffers + bulk + requests +
           ", total retransmissions = 0 [#], bytes retransmitted = unknown, delivery rate = "
           "unknown, kernel min RTT = 0.000 [ms]"},
      {"counters past 32 bits",
       [](controller_state&, report_record& r) {
         // The largest 32-bit value would print as -1 if it were formatted as signed. 125000000000
         // bytes per second is 1000000 Mbit/s, and 4294967295 microseconds is 4294967.295 ms.
         r.counters = {4294967295u, 5000000000u, 125000000000u, 4294967295u, tcp_counters_all};
       },
       start + buffers + bulk + requests +
           ", total retransmissions = 4294967295 [#], bytes retransmitted = 5000000000 [B], "
           "delivery rate = 1000000.000000 [Mbit/s], kernel min RTT = 4294967.295 [ms]"},
      {"no final report",
       [](controller_state& s, report_record&) { s.flows[0].stored_final_report[S].reset(); },
       "# ID   0 S: Error: no final report received"},
  };
  for (const auto& c : cases) {
    SetUp();
    // The reference is to the report SetUp has just stored. The last case releases that report
    // through the state and leaves the reference unused.
    c.change(state, *state.flows[0].stored_final_report[S]);
    EXPECT_EQ(line(S), c.expected) << c.text;
  }
}

// The average IAT is the sum of the gaps over their number, one fewer
// than the request blocks read; a single block has no gap and no IAT.
TEST_F(FinalReport, AverageIatDividesByTheGaps) {
  const std::string start =
      "# ID   0 D: localhost (Linux 6.1.0), random seed: 1234, sbuf = 16384/0 [B] (real/req), "
      "rbuf = 131072/0 [B] (real/req), through = 0.000000/1.000000 [Mbit/s] (out/in)";
  // Two blocks have one gap, so an IAT sum of 0.05 s averages 50 ms, while the delay sum of 0.002
  // s is halved to 1 ms. One block keeps the delay, at 2 ms, and loses the IAT; no blocks leave
  // neither.
  const struct {
    uint32_t blocks;
    double iat_sum;
    double delay_sum;
    std::string expected;
  } cases[] = {
      {2, 0.05, 0.002,
       start + ", request blocks = 0/2 [#] (out/in), IAT = 1.000/50.000/200.000 [ms] "
               "(min/avg/max), delay = 0.100/1.000/2.000 [ms] (min/avg/max)"},
      {1, 0, 0.002,
       start + ", request blocks = 0/1 [#] (out/in), delay = 0.100/2.000/2.000 [ms] "
               "(min/avg/max)"},
      {0, 0, 0, start},
  };
  for (const auto& c : cases) {
    SetUp();
    report_record& r = *state.flows[0].stored_final_report[D];
    r.request_blocks_read = c.blocks;
    r.iat_sum = c.iat_sum;
    r.delay_sum = c.delay_sum;
    // Without a gap the minimum and maximum stay at their start values. They would show up in the
    // line if the IAT were printed for a single block.
    if (c.blocks == 1) {
      r.iat_min = statistics_minimum_start;
      r.iat_max = statistics_maximum_start;
    }
    EXPECT_EQ(line(D), c.expected + counters) << c.blocks << " blocks";
  }
}

TEST_F(FinalReport, TwoFlowsPrintTwoPairs) {
  // Raised before flows_complete, which would refuse id 1 with one flow. Completing flow 0 a
  // second time changes nothing, since its read settings are derived from the same write settings.
  state.settings.num_flows = 2;
  ASSERT_EQ(flows_complete(state, 1).action, action_continue);
  prepare(1);
  // Only the destination of the second flow gets a report, so its source line has to be the error
  // line while the destination line is still printed in full.
  report_record& second = final_report(1, D);
  // Twice the bytes of the first flow over the same 10 s, hence 2 Mbit/s, which tells the two
  // flows apart.
  second.bytes_read = 2500000;
  second.counters = counters_sent;
  const std::string out = print();
  const std::string second_pair =
      "\n# ID   1 S: Error: no final report received\n"
      "# ID   1 D: localhost (Linux 6.1.0), random seed: 1234, sbuf = 16384/0 [B] (real/req), "
      "rbuf = 131072/0 [B] (real/req), through = 0.000000/2.000000 [Mbit/s] (out/in)" +
      counters + "\n";
  // Guards the subtraction below: sizes are unsigned, so a shorter output would wrap round to a
  // huge position.
  ASSERT_GT(out.size(), second_pair.size());
  // A reverse search limited to position 0 finds the text only at the very start, which makes this
  // a prefix test.
  EXPECT_EQ(out.rfind("\n# ID   0 S: localhost", 0), 0u) << out;
  EXPECT_NE(out.find("\n# ID   0 D: localhost"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - second_pair.size()), second_pair);
}

TEST(HeaderLine, NamesDateHostFlowsIntervalAndUnit) {
  utsname system{};
  // Supplies the node name expected in the header, from the same call the header itself uses.
  ASSERT_EQ(uname(&system), 0);
  const struct {
    bool throughput_mib;
    const char* unit;
  } cases[] = {{false, "10**6 bit/second"}, {true, "2**20 bytes/second"}};
  for (const auto& c : cases) {
    auto state = std::make_unique<controller_state>();
    controller_state_set_defaults(*state);
    state->settings.num_flows = 3;
    state->settings.reporting_interval = 0.25;
    state->settings.throughput_mib = c.throughput_mib;
    const std::string out = captured_output(STDOUT_FILENO, [&] { print_header_line(*state); });

    // "# Date: YYYY-MM-DD-hh:mm:ss, ..."
    const std::string date_pattern = "9999-99-99-99:99:99";
    // The 8 is the length of "# Date: ". As an assertion it ends the test before the loop could
    // index past the end of a short output.
    ASSERT_GT(out.size(), 8 + date_pattern.size());
    EXPECT_EQ(out.substr(0, 8), "# Date: ");
    for (size_t k = 0; k < date_pattern.size(); ++k) {
      const char ch = out[8 + k];
      // A 9 in the pattern stands for any digit, and other characters must match themselves, so
      // the test does not depend on the time it runs. The cast is needed because isdigit is
      // undefined for negative char values.
      EXPECT_TRUE(date_pattern[k] == '9' ? std::isdigit(static_cast<unsigned char>(ch)) != 0
                                         : ch == date_pattern[k])
          << out;
    }
    EXPECT_EQ(out.substr(8 + date_pattern.size()),
              std::string(", controlling host = ") + system.nodename +
                  ", number of flows = 3, reporting interval = 0.25s, [through] = " + c.unit +
                  " (0.8.2)\n");
  }
}

}  // namespace
}  // namespace tarnstock
