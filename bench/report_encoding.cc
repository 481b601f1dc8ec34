// Benchmark of the protocol's report and add_flow_ layouts through the
// XML-RPC library: reports per second that build_report builds, that a
// daemon builds and serialises as a 50-report get_reports reply, and that
// decode_report decodes from parsed values; add_flow_source calls per
// second that build_add_flow_call builds and decode_add_flow_call decodes
// (of the protocol tests' settings with every field set, three extra
// socket options among them).
// The steps take turns in every round, so a change in the machine's speed
// shows in all of them alike. Prints a table and never fails:
//
//   build/bench/report_encoding_bench [ROUNDS]   (5 by default)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/report_bench.h"
#include "common/protocol.h"
#include "common/protocol_testing.h"

namespace tarnstock {
namespace {

size_t build_reports(const std::vector<report_record>& reports) {
  fault_state fault;
  for (const report_record& report : reports) unique_value built(build_report(&fault.env, report));
  return fault.env.fault_occurred ? 0 : reports.size();
}

size_t serialise_reply(const std::vector<report_record>& reports) {
  return reply_body(reports).empty() ? 0 : reports.size();
}

std::vector<unique_value> built_reports(const std::vector<report_record>& reports) {
  fault_state fault;
  std::vector<unique_value> values;
  for (const report_record& report : reports) values.emplace_back(build_report(&fault.env, report));
  return values;
}

size_t decode_reports(const std::vector<unique_value>& values) {
  fault_state fault;
  report_record report;
  for (const unique_value& value : values) decode_report(&fault.env, value.get(), report);
  return fault.env.fault_occurred ? 0 : values.size();
}

}  // namespace
}  // namespace tarnstock

int main(int argc, char** argv) {
  using namespace tarnstock;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::vector<report_record> reports = sample_reports();
  const std::vector<unique_value> values = built_reports(reports);
  const flow_params settings = distinct_settings();
  const source_target target = distinct_target();
  fault_state fault;
  const unique_value call(build_add_flow_call(&fault.env, settings, &target, "tarnstock-"));
  std::printf("%5s  %12s  %12s  %12s  %12s  %12s\n", "round", "build/s", "reply/s", "decode/s",
              "add build/s", "add decode/s");
  std::vector<double> build_rates, reply_rates, decode_rates, add_build_rates, add_decode_rates;
  for (int round = 1; round <= rounds; ++round) {
    build_rates.push_back(items_per_second([&] { return build_reports(reports); }));
    reply_rates.push_back(items_per_second([&] { return serialise_reply(reports); }));
    decode_rates.push_back(items_per_second([&] { return decode_reports(values); }));
    add_build_rates.push_back(items_per_second([&] {
      fault_state step;
      const unique_value built(build_add_flow_call(&step.env, settings, &target, "tarnstock-"));
      return step.env.fault_occurred ? size_t{0} : size_t{1};
    }));
    add_decode_rates.push_back(items_per_second([&] {
      fault_state step;
      add_flow_call decoded;
      decode_add_flow_call(&step.env, call.get(), true, decoded);
      return step.env.fault_occurred ? size_t{0} : size_t{1};
    }));
    std::printf("%5d  %12.0f  %12.0f  %12.0f  %12.0f  %12.0f\n", round, build_rates.back(),
                reply_rates.back(), decode_rates.back(), add_build_rates.back(),
                add_decode_rates.back());
  }
  std::printf("%5s  %12.0f  %12.0f  %12.0f  %12.0f  %12.0f\n", "med.", median(build_rates),
              median(reply_rates), median(decode_rates), median(add_build_rates),
              median(add_decode_rates));
  return 0;
}
