// Benchmark: how fast the controller prints interval rows. Prints ROWS rows
// of varied, realistic reports for 2048 flows (both endpoints, the default
// columns) to OUTPUT, in batches of 50 as one get_reports reply brings
// them, then dispatches whole get_reports replies the same way (decoding
// included), three times over without and with the JSON Lines stream
// (--json) to JSON, interleaved, with the JSON lines alone after each, and
// builds the JSON run line of the 2048 flows. For each it reports rows per second on one core and,
// where the kernel allows perf events, user-space instructions per row.
//
//     row_printing [ROWS [OUTPUT [LOG [JSON]]]]
//
// OUTPUT (default /dev/null) takes the place of standard output; with LOG
// the rows also go to that log file; JSON defaults to /dev/null. The results go to the original
// standard output. Where perf events are missing (many virtual machines),
// valgrind --tool=callgrind counts the instructions of print_report_row.
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "common/records.h"
#include "common/unique_fd.h"
#include "controller/controller_state.h"
#include "controller/json_lines.h"
#include "controller/json_output.h"
#include "controller/output.h"
#include "controller/report_dispatch.h"
#include "controller/report_rows.h"

namespace tarnstock {
namespace {

constexpr int bench_flows = 2048;
constexpr double bench_interval = 0.05;  // seconds between a flow's reports

// Counts the instructions this thread executes in user space; not ready
// where the kernel refuses perf events (containers, perf_event_paranoid).
class instruction_counter {
 public:
  instruction_counter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_.reset(static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0)));
  }
  bool ready() const { return fd_.get() >= 0; }
  void start() {
    if (!ready()) return;
    ioctl(fd_.get(), PERF_EVENT_IOC_RESET, 0);
    ioctl(fd_.get(), PERF_EVENT_IOC_ENABLE, 0);
  }
  uint64_t stop() {
    uint64_t count = 0;
    if (!ready()) return 0;
    ioctl(fd_.get(), PERF_EVENT_IOC_DISABLE, 0);
    if (read(fd_.get(), &count, sizeof count) != sizeof count) return 0;
    return count;
  }

 private:
  unique_fd fd_;
};

// One interval report of flow index at endpoint, interval number k, with
// values that vary the way a run's do.
report_record bench_report(std::mt19937_64& random, int index, int endpoint, int64_t k) {
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  report_record r;
  r.id = index;
  r.endpoint = endpoint;
  r.type = report_kind_interval;
  const int64_t begin_ns = 1'000'000'000 + k * 50'000'000 + index * 1000;
  r.begin = {1700000000 + begin_ns / 1'000'000'000, begin_ns % 1'000'000'000};
  const int64_t end_ns = begin_ns + 50'000'000 + static_cast<int64_t>(random() % 20000);
  r.end = {1700000000 + end_ns / 1'000'000'000, end_ns % 1'000'000'000};
  r.bytes_written = static_cast<uint64_t>(6'250'000 * jitter(random));
  r.bytes_read = r.bytes_written;
  r.request_blocks_read = 1 + static_cast<uint32_t>(random() % 400);
  r.request_blocks_written = r.request_blocks_read;
  r.iat_min = 0.0001 * jitter(random);
  r.iat_sum = r.request_blocks_read * 0.000125 * jitter(random);
  r.iat_max = 0.0002 * jitter(random);
  r.tcp.tcpi_snd_cwnd = 10 + static_cast<uint32_t>(random() % 500);
  r.tcp.tcpi_snd_ssthresh = random() % 4 == 0 ? 0x7fffffff : static_cast<uint32_t>(random() % 900);
  r.tcp.tcpi_unacked = static_cast<uint32_t>(random() % 300);
  r.tcp.tcpi_retrans = static_cast<uint32_t>(random() % 3);
  r.tcp.tcpi_reordering = 3;
  r.tcp.tcpi_rtt = 20 + static_cast<uint32_t>(random() % 3000);
  r.tcp.tcpi_rttvar = static_cast<uint32_t>(random() % 1500);
  r.tcp.tcpi_rto = 201000 + static_cast<uint32_t>(random() % 5000);
  r.tcp.tcpi_snd_mss = 32768;
  r.pmtu = 65535;
  r.counters.known = tcp_counters_all;
  r.counters.total_retrans = static_cast<uint32_t>(random() % 100);
  return r;
}

struct bench_result {
  double seconds;
  uint64_t instructions;
};

void bench_print(FILE* results, const char* what, int64_t rows, const bench_result& r,
                 bool counted) {
  std::fprintf(results, "%-10s %9" PRId64 " rows  %8.3f s  %10.0f rows/s", what, rows, r.seconds,
               static_cast<double>(rows) / r.seconds);
  if (counted) {
    std::fprintf(results, "  %8.0f instructions/row",
                 static_cast<double>(r.instructions) / static_cast<double>(rows));
  }
  std::fputc('\n', results);
}

// Writes each of rows reports (the prepared ones over again) with write,
// 50 to a batch as dispatch takes a reply.
template <typename write_one>
bench_result bench_batched(controller_state& state, const std::vector<report_record>& reports,
                           int64_t rows, instruction_counter& counter, write_one write) {
  const timestamp first = reports.front().begin;
  const auto started = std::chrono::steady_clock::now();
  counter.start();
  for (int64_t done = 0; done < rows;) {
    const output_batch batch(state.settings);
    for (int k = 0; k < max_reports_per_reply && done < rows; ++k, ++done) {
      write(first, reports[static_cast<size_t>(done) % reports.size()]);
    }
  }
  const uint64_t instructions = counter.stop();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  return {took.count(), instructions};
}

// print_report_row over prepared reports.
bench_result bench_rows(controller_state& state, const std::vector<report_record>& reports,
                        int64_t rows, instruction_counter& counter) {
  return bench_batched(state, reports, rows, counter,
                       [&state](const timestamp& first, const report_record& report) {
                         print_report_row(state.columns, state.settings, report.id, first, report);
                       });
}

// json_write_interval over prepared reports: the JSON line of each, as
// dispatch adds it to the row.
bench_result bench_json_lines(controller_state& state, const std::vector<report_record>& reports,
                              int64_t rows, instruction_counter& counter) {
  return bench_batched(state, reports, rows, counter,
                       [&state](const timestamp& first, const report_record& report) {
                         json_write_interval(state, report.id, first, report);
                       });
}

// reports_reply_dispatch over prepared get_reports replies of 50 reports.
bench_result bench_dispatch(controller_state& state, const std::vector<report_record>& reports,
                            int64_t rows, instruction_counter& counter) {
  std::vector<unique_value> replies;
  fault_state fault;
  xmlrpc_env* env = &fault.env;
  for (size_t first = 0; first + max_reports_per_reply <= reports.size();
       first += max_reports_per_reply) {
    unique_value reply(xmlrpc_array_new(env));
    unique_value flag(xmlrpc_int_new(env, 0));
    xmlrpc_array_append_item(env, reply.get(), flag.get());
    for (size_t k = first; k < first + max_reports_per_reply; ++k) {
      unique_value item(build_report(env, reports[k]));
      xmlrpc_array_append_item(env, reply.get(), item.get());
    }
    replies.push_back(std::move(reply));
  }
  if (env->fault_occurred) {
    std::fprintf(stderr, "row_printing: could not build a reply: %s\n", env->fault_string);
    std::exit(EXIT_FAILURE);
  }

  const auto started = std::chrono::steady_clock::now();
  counter.start();
  int64_t done = 0;
  for (size_t k = 0; done < rows; ++k, done += max_reports_per_reply) {
    reports_reply_dispatch(state, replies[k % replies.size()].get());
  }
  const uint64_t instructions = counter.stop();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  return {took.count(), instructions};
}

int bench_main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 200000;
  const char* output = argc > 2 ? argv[2] : "/dev/null";
  const char* log = argc > 3 && argv[3][0] != '\0' ? argv[3] : nullptr;  // "": none
  const char* json = argc > 4 ? argv[4] : "/dev/null";
  if (rows <= 0) {
    std::fprintf(stderr, "usage: row_printing [ROWS [OUTPUT [LOG [JSON]]]]\n");
    return EXIT_FAILURE;
  }

  // The results keep the original standard output; the rows get OUTPUT.
  std::fflush(stdout);
  FILE* results = fdopen(dup(STDOUT_FILENO), "w");
  const unique_fd sink(open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (results == nullptr || sink.get() < 0 || dup2(sink.get(), STDOUT_FILENO) < 0) {
    std::perror("row_printing");
    return EXIT_FAILURE;
  }

  auto state = std::make_unique<controller_state>();
  controller_state_set_defaults(*state);
  state->settings.num_flows = bench_flows;
  if (log != nullptr) {
    state->settings.write_log_file = true;
    state->settings.log_file.reset(std::fopen(log, "w"));
    if (state->settings.log_file == nullptr) {
      std::perror(log);
      return EXIT_FAILURE;
    }
  }
  for (int i = 0; i < bench_flows; ++i) state->flows[i].remote_flow_id = {i, i};

  // Twenty intervals of every flow's two endpoints, interleaved as the
  // daemons send them.
  std::mt19937_64 random(20240501);
  std::vector<report_record> reports;
  for (int64_t k = 0; k < 20; ++k) {
    for (int endpoint = 0; endpoint < 2; ++endpoint) {
      for (int i = 0; i < bench_flows; ++i) reports.push_back(bench_report(random, i, endpoint, k));
    }
  }
  for (auto& flow : state->flows) flow.first_report_begin.fill(reports.front().begin);

  instruction_counter counter;
  std::fprintf(results, "%d flows, interval %g s: %.0f rows/s needed; output %s%s%s\n", bench_flows,
               bench_interval, 2 * bench_flows / bench_interval, output,
               log != nullptr ? ", log " : "", log != nullptr ? log : "");
  if (!counter.ready()) std::fprintf(results, "(no perf events: instructions not counted)\n");
  bench_print(results, "rows", rows, bench_rows(*state, reports, rows, counter), counter.ready());
  for (int round = 0; round < 3; ++round) {
    bench_print(results, "dispatch", rows, bench_dispatch(*state, reports, rows, counter),
                counter.ready());
    state->settings.json.path = json;
    if (std::string error; !json_output_open(state->settings, error)) {
      std::fprintf(stderr, "row_printing: %s\n", error.c_str());
      return EXIT_FAILURE;
    }
    bench_print(results, "+json", rows, bench_dispatch(*state, reports, rows, counter),
                counter.ready());
    bench_print(results, "json lines", rows, bench_json_lines(*state, reports, rows, counter),
                counter.ready());
    if (std::string error; !json_output_close(state->settings, error)) {
      std::fprintf(stderr, "row_printing: %s\n", error.c_str());
      return EXIT_FAILURE;
    }
    state->settings.json.path.reset();
  }
  const auto started = std::chrono::steady_clock::now();
  const size_t run_line_size = json_run_line(*state).size();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::fprintf(results, "run line   %d flows  %8.3f s  %zu bytes\n", bench_flows, took.count(),
               run_line_size);
  std::fclose(results);
  return EXIT_SUCCESS;
}

}  // namespace
}  // namespace tarnstock

int main(int argc, char** argv) { return tarnstock::bench_main(argc, argv); }
