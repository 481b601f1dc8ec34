/*
 * Builds the text of the header line and of each flow's two final lines. A final line starts as an
 * ID prefix and is handed by reference through a chain of append functions, each adding the
 * fragments that apply, so the order of the calls in final_line is the order of the printed text.
 * Rates are computed once, in final_report_rates, and scaled to the chosen unit only when they are
 * appended. Printing consumes the stored reports: each flow's lines are written, then its JSON,
 * and only then are its reports released.
 */
#include "controller/final_report.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "common/diagnostics.h"
#include "common/text_escape.h"
#include "common/text_format.h"
#include "common/timestamp.h"
#include "common/version_text.h"
#include "controller/json_output.h"
#include "controller/output.h"

namespace tarnstock {

namespace {

// A control port equal to this one is left out of the final line; any other is shown, as in
// "localhost:6000".
constexpr uint16_t default_control_port = 5999;

struct interface_type {
  int32_t mtu;
  const char* text;
};

constexpr interface_type interface_types[] = {
    {65535, "Hyperchannel"},
    {17914, "16 MB/s Token Ring"},
    {16436, "Linux Loopback device"},
    {16384, "FreeBSD Loopback device"},
    {16352, "Darwin Loopback device"},
    {9000, "Gigabit Ethernet (Jumboframes)"},
    {8166, "802.4 Token Bus"},
    {4464, "4 MB/s Token Ring"},
    {4352, "FDDI"},
    {1500, "Ethernet/PPP"},
    {1492, "PPPoE"},
    {1472, "IP-in-IP"},
    {1280, "IPv6 Tunnel"},
    {1006, "SLIP"},
    {576, "X.25 & ISDN"},
    {296, "PPP (low delay)"},
};

// Matches the MTU exactly, without ranges: 16436 gives "Linux Loopback device", while 1234 gives
// "unknown". The result points to a string literal, so the caller need not free or copy it.
const char* interface_type_text(int32_t mtu) {
  for (const interface_type& type : interface_types) {
    if (type.mtu == mtu) return type.text;
  }
  return "unknown";
}

// count / duration, with 0 where the division gives no number or the
// duration is not positive: a report span shorter than the endpoint's delay
// would otherwise show an infinite, negative or "-0" rate.
double per_second(double count, double duration) {
  // Written as a negated comparison so that a NaN duration also ends here; "duration <= 0" would
  // let it through to the division.
  if (!(duration > 0)) return 0;
  const double rate = count / duration;
  return std::isnan(rate) ? 0 : rate;
}

// The destination, control host and port, and the daemon's system.
void append_endpoint_place(std::string& line, const endpoint_info& info) {
  append_format(line, "%s", info.data_address.c_str());
  if (info.target != nullptr) {
    // The control host appears only where it differs from the data address. With data address
    // host1 and control host ctl on port 6000 the text is "host1/ctl:6000"; with localhost for
    // both it is "localhost:6000".
    if (info.target->control_host != info.data_address) {
      append_format(line, "/%s", info.target->control_host.c_str());
    }
    if (info.target->control_port != default_control_port) {
      append_format(line, ":%d", info.target->control_port);
    }
  }
  if (info.daemon_entry != nullptr) {
    // Escaped, so that a line break in a daemon's text cannot forge lines.
    append_format(line, " (%s %s), ", text_escape(info.daemon_entry->os_name).c_str(),
                  text_escape(info.daemon_entry->os_release).c_str());
  }
}

// Mixes three sources: the real buffer sizes the daemon answered, the requested ones from the
// settings, and the MSS and MTUs from the final report. Each fragment here ends in ", " because
// the throughput fragment, which has no condition, follows.
void append_socket_facts(std::string& line, const controller_flow& flow, int endpoint,
                         const report_record& report) {
  const endpoint_info& info = flow.endpoint[endpoint];
  const flow_params& settings = flow.settings[endpoint];
  append_format(line, "random seed: %u, ", flow.random_seed);
  append_format(line, "sbuf = %d/%d [B] (real/req), ", info.real_send_buffer_size,
                settings.requested_send_buffer_size);
  append_format(line, "rbuf = %d/%d [B] (real/req), ", info.real_read_buffer_size,
                settings.requested_read_buffer_size);
  const int32_t mss = static_cast<int32_t>(report.tcp.tcpi_snd_mss);
  if (mss > 0) append_format(line, "SMSS = %d [B], ", mss);
  // For PMTU and interface MTU, 0 means there is no value to show, so the whole fragment is
  // dropped.
  if (report.pmtu != 0) append_format(line, "PMTU = %d [B], ", report.pmtu);
  if (report.imtu != 0) {
    append_format(line, "Interface MTU = %d (%s) [B], ", report.imtu,
                  interface_type_text(report.imtu));
  }
  if (settings.cc_alg[0] != '\0') append_format(line, "CC = %s, ", settings.cc_alg);
}

// Durations, delays, throughput and transactions.
void append_rates(std::string& line, const run_settings& run, const flow_params& settings,
                  const report_record& report) {
  const final_rates rates = final_report_rates(settings, report);
  // Only an endpoint that writes shows a duration; the line of a pure reader goes straight to its
  // delays and throughput. The real value is not clamped: a 10 s span with a 12 s write delay
  // shows as -2.000, while the rates beside it are 0.
  if (settings.write_duration != 0) {
    append_format(line, "duration = %.3f/%.3f [s] (real/req), ", rates.real_write,
                  settings.write_duration);
  }
  if (settings.write_delay != 0) {
    append_format(line, "write delay = %.3f [s], ", settings.write_delay);
  }
  if (settings.read_delay != 0) append_format(line, "read delay = %.3f [s], ", settings.read_delay);

  const double out = rates.out_bytes_per_second;
  const double in = rates.in_bytes_per_second;
  // Both units start from bytes per second. 125000 B/s is 125000 / 2^20 = 0.119209 MiB/s, or
  // 125000 / 10^6 * 8 = 1 Mbit/s.
  if (run.throughput_mib) {
    append_format(line, "through = %.6f/%.6f [MiB/s] (out/in)", out * 0x1p-20, in * 0x1p-20);
  } else {
    append_format(line, "through = %.6f/%.6f [Mbit/s] (out/in)", out / 1e6 * 8, in / 1e6 * 8);
  }
  // From here on each fragment brings its own leading ", ", so one that is left out leaves no
  // stray separator.
  if (rates.transactions_per_second != 0) {
    append_format(line, ", transactions/s = %.2f [#]", rates.transactions_per_second);
  }
}

void append_blocks(std::string& line, const report_record& r) {
  if (r.request_blocks_read != 0 || r.request_blocks_written != 0) {
    append_format(line, ", request blocks = %u/%u [#] (out/in)", r.request_blocks_written,
                  r.request_blocks_read);
  }
  if (r.response_blocks_read != 0 || r.response_blocks_written != 0) {
    append_format(line, ", response blocks = %u/%u [#] (out/in)", r.response_blocks_written,
                  r.response_blocks_read);
    // The average divides by the response blocks read, so an endpoint that only wrote responses
    // must not get here. Four blocks with an RTT sum of 0.01 s average 0.01 / 4 * 1000 = 2.5 ms.
    if (r.response_blocks_read != 0) {
      append_format(line, ", RTT = %.3f/%.3f/%.3f [ms] (min/avg/max)", r.rtt_min * 1000,
                    r.rtt_sum / r.response_blocks_read * 1000, r.rtt_max * 1000);
    }
  }
  if (r.request_blocks_read != 0) {
    const double requests = r.request_blocks_read;
    // Over the whole flow every request block but the first has a gap to
    // the block read before it; a single block has none.
    if (r.request_blocks_read > 1) {
      append_format(line, ", IAT = %.3f/%.3f/%.3f [ms] (min/avg/max)", r.iat_min * 1000,
                    r.iat_sum / (requests - 1) * 1000, r.iat_max * 1000);
    }
    // Every block read counts as a delay sample, the first included, so the divisor is the full
    // count, unlike for the IAT: 0.0505 s over 101 blocks is 0.5 ms.
    append_format(line, ", delay = %.3f/%.3f/%.3f [ms] (min/avg/max)", r.delay_min * 1000,
                  r.delay_sum / requests * 1000, r.delay_max * 1000);
  }
}

void append_flags(std::string& line, const controller_flow& flow, int endpoint) {
  const flow_params& settings = flow.settings[endpoint];
  // Shows the stored rate text rather than a number formatted back from the settings.
  if (flow.rate_text[endpoint].has_value()) {
    append_format(line, ", rate = %s", flow.rate_text[endpoint]->c_str());
  }
  if (settings.elcn != 0) append_format(line, ", ELCN");
  if (settings.cork != 0) append_format(line, ", TCP_CORK");
  if (settings.pushy != 0) append_format(line, ", PUSHY");
  if (settings.nonagle != 0) append_format(line, ", TCP_NODELAY");
  if (settings.mtcp != 0) append_format(line, ", TCP_MTCP");
  if (settings.dscp != 0) append_format(line, ", dscp = 0x%02x", settings.dscp);
  // These two belong to the flow, not to one endpoint, so they appear on both of its lines.
  if (flow.late_connect) append_format(line, ", late connecting");
  if (flow.shutdown) append_format(line, ", calling shutdown");
}

// The kernel's cumulative counters, after every other fragment. A counter
// the daemon did not send (an older daemon, or a kernel without it) shows
// as unknown, never as 0.
void append_tcp_counters(std::string& line, const run_settings& run, const tcp_counters& c) {
  // The mask decides, not the value: a counter of 0 whose bit is set prints as 0, and one whose
  // bit is clear prints as unknown.
  const auto known = [&c](uint32_t bit) { return (c.known & bit) != 0; };
  constexpr const char* unknown = "unknown";
  if (known(tcp_counter_total_retrans)) {
    append_format(line, ", total retransmissions = %u [#]", c.total_retrans);
  } else {
    append_format(line, ", total retransmissions = %s", unknown);
  }
  if (known(tcp_counter_bytes_retrans)) {
    append_format(line, ", bytes retransmitted = %" PRIu64 " [B]", c.bytes_retrans);
  } else {
    append_format(line, ", bytes retransmitted = %s", unknown);
  }
  if (known(tcp_counter_delivery_rate)) {
    // In the unit of the throughput; the kernel counts bytes per second.
    const double rate = static_cast<double>(c.delivery_rate);
    if (run.throughput_mib) {
      append_format(line, ", delivery rate = %.6f [MiB/s]", rate * 0x1p-20);
    } else {
      append_format(line, ", delivery rate = %.6f [Mbit/s]", rate / 1e6 * 8);
    }
  } else {
    append_format(line, ", delivery rate = %s", unknown);
  }
  if (known(tcp_counter_min_rtt)) {
    // The counter is in microseconds: 23 becomes 0.023 ms.
    append_format(line, ", kernel min RTT = %.3f [ms]", c.min_rtt / 1000.0);
  } else {
    append_format(line, ", kernel min RTT = %s", unknown);
  }
}

// One final line; a fragment that cannot be appended is left out.
std::string final_line(const controller_state& state, int index, int endpoint) {
  const controller_flow& flow = state.flows[index];
  std::string line;
  // The only append whose result is checked, because without the ID prefix the line could not be
  // assigned to a flow and endpoint.
  if (append_format(line, "# ID %3d %s: ", index, endpoint == endpoint_source ? "S" : "D") < 0) {
    print_fatal(0, "could not allocate memory for final report");
  }
  const report_record* report = flow.stored_final_report[endpoint].get();
  // The functions below take the report by reference, so a missing one has to end the line here.
  if (report == nullptr) {
    append_format(line, "Error: no final report received");
    return line;
  }
  append_endpoint_place(line, flow.endpoint[endpoint]);
  append_socket_facts(line, flow, endpoint, *report);
  append_rates(line, state.settings, flow.settings[endpoint], *report);
  append_blocks(line, *report);
  append_flags(line, flow, endpoint);
  append_tcp_counters(line, state.settings, report->counters);
  return line;
}

}  // namespace

final_rates final_report_rates(const flow_params& settings, const report_record& report) {
  final_rates rates;
  const double span = seconds_between(report.begin, report.end);
  // The span covers the delay too, so it is taken off: 10 s with a write delay of 2 s leaves 8 s
  // of writing. An endpoint without a write duration gets 0, not the span.
  rates.real_write = settings.write_duration != 0 ? span - settings.write_delay : 0;
  rates.real_read = settings.read_duration != 0 ? span - settings.read_delay : 0;
  // One duration serves both directions and the transactions. With a write time of -2 s and no
  // reading this is max(0, -2) = 0, for which per_second gives 0.
  rates.duration = std::max(rates.real_read, rates.real_write);
  rates.out_bytes_per_second =
      per_second(static_cast<double>(report.bytes_written), rates.duration);
  rates.in_bytes_per_second = per_second(static_cast<double>(report.bytes_read), rates.duration);
  rates.transactions_per_second = per_second(report.response_blocks_read, rates.duration);
  return rates;
}

void print_header_line(controller_state& state) {
  run_settings& run = state.settings;
  utsname system{};
  // The node name is read only if uname succeeded; a failure still gives a complete header line.
  const char* node = uname(&system) == 0 ? system.nodename : "(unknown)";
  write_output(run,
               "# Date: %s, controlling host = %s, number of flows = %d, reporting interval = "
               "%.2fs, [through] = %s (%s)\n",
               time_now_text_static(false), node, run.num_flows, run.reporting_interval,
               run.throughput_mib ? "2**20 bytes/second" : "10**6 bit/second", tarnstock_version);
}

void print_final_report(controller_state& state) {
  // Bounded by max_test_flows as well as by the configured number, so the index stays within that
  // limit whatever num_flows holds.
  for (int index = 0; index < state.settings.num_flows && index < max_test_flows; ++index) {
    write_output(state.settings, "\n");
    for (int endpoint : {endpoint_source, endpoint_destination}) {
      write_output(state.settings, "%s\n", final_line(state, index, endpoint).c_str());
    }
    // Must come before the release below, while the flow's reports are still stored. A second call
    // of this function would print "no final report received" for every endpoint.
    json_write_finals(state, index);
    for (auto& report : state.flows[index].stored_final_report) report.reset();
  }
}

}  // namespace tarnstock
