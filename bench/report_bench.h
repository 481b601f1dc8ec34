// What the benchmarks of report encoding and decoding share: the reports
// they work on and the way they time a step and sum up their rounds.
//
// Thread safety: works on its own values only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "common/records.h"

namespace tarnstock {

// Time each step runs in one round, at least.
constexpr double round_seconds = 0.4;

// A full get_reports reply's worth of reports as a busy run makes them:
// most with samples, some periods without (the statistics' start values),
// counters known. The same on every call.
inline std::vector<report_record> sample_reports() {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> seconds(1e-5, 0.2);
  std::vector<report_record> reports(max_reports_per_reply);
  for (size_t i = 0; i < reports.size(); ++i) {
    report_record& r = reports[i];
    r.id = static_cast<int32_t>(i * 2 + 1);
    r.endpoint = static_cast<int32_t>(i % 2);
    r.begin = {1700000000 + static_cast<int64_t>(i), static_cast<int64_t>(random() % 1000000000)};
    r.end = {r.begin.seconds + 1, static_cast<int64_t>(random() % 1000000000)};
    r.bytes_read = random() % 100000000000u;
    r.bytes_written = random() % 100000000000u;
    r.request_blocks_read = static_cast<uint32_t>(random() % 100000);
    r.request_blocks_written = static_cast<uint32_t>(random() % 100000);
    if (i % 5 != 0) {
      r.iat_min = seconds(random);
      r.iat_max = seconds(random);
      r.iat_sum = seconds(random) * 1000;
      r.rtt_min = seconds(random);
      r.rtt_max = seconds(random);
      r.rtt_sum = seconds(random) * 1000;
    }
    r.tcp.tcpi_snd_cwnd = static_cast<uint32_t>(random() % 1000);
    r.tcp.tcpi_rtt = static_cast<uint32_t>(random() % 100000);
    r.tcp.tcpi_snd_mss = 1448;
    r.counters = {static_cast<uint32_t>(random() % 100), random() % 1000000, random() % 1000000000,
                  static_cast<uint32_t>(random() % 10000), tcp_counters_all};
    r.pmtu = 1500;
    r.status = ('n' << 8) | 'n';
  }
  return reports;
}

// The body of a get_reports reply with the more-flag set and reports, as a
// daemon serialises it.
inline std::string reply_body(const std::vector<report_record>& reports) {
  fault_state fault;
  unique_value array(xmlrpc_array_new(&fault.env));
  unique_value flag(xmlrpc_int_new(&fault.env, 1));
  xmlrpc_array_append_item(&fault.env, array.get(), flag.get());
  for (const report_record& report : reports) {
    unique_value item(build_report(&fault.env, report));
    xmlrpc_array_append_item(&fault.env, array.get(), item.get());
  }
  xmlrpc_mem_block* block = xmlrpc_mem_block_new(&fault.env, 0);
  xmlrpc_serialize_response(&fault.env, block, array.get());
  std::string body(static_cast<const char*>(xmlrpc_mem_block_contents(block)),
                   xmlrpc_mem_block_size(block));
  xmlrpc_mem_block_free(block);
  return body;
}

// Items per second of step, which returns the items it handled, run over
// and over for about round_seconds.
template <typename bench_step>
double items_per_second(bench_step step) {
  using bench_clock = std::chrono::steady_clock;
  size_t items = 0;
  const bench_clock::time_point start = bench_clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 10; ++i) items += step();
    elapsed = std::chrono::duration<double>(bench_clock::now() - start).count();
  } while (elapsed < round_seconds);
  return static_cast<double>(items) / elapsed;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace tarnstock
