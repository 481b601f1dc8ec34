// Benchmark of reading get_reports replies: reports per second of the
// library path (xml_check, xmlrpc_parse_response2, decode_report per item)
// against the reports reply reader, on a 50-report reply as a daemon sends
// it, with expat over the same body with empty handlers as the floor of
// what any expat reader costs. The paths take turns in every round, so a
// change in the machine's speed shows in all of them alike. Prints a table
// and never fails:
//
//   build/bench/reports_reply_reader_bench [ROUNDS]   (5 by default)
#include <expat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "common/reports_reply_reader.h"
#include "common/reports_reply_testing.h"

namespace tarnstock {
namespace {

using bench_clock = std::chrono::steady_clock;

// Time each path runs in one round, at least.
constexpr double round_seconds = 0.4;

// Reports as a busy run makes them: most with samples, some periods
// without (the statistics' start values), counters known.
std::vector<report_record> sample_reports() {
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
    r.tcpi_snd_cwnd = static_cast<uint32_t>(random() % 1000);
    r.tcpi_rtt = static_cast<uint32_t>(random() % 100000);
    r.tcpi_snd_mss = 1448;
    r.counters = {static_cast<uint32_t>(random() % 100), random() % 1000000, random() % 1000000000,
                  static_cast<uint32_t>(random() % 10000), tcp_counters_all};
    r.pmtu = 1500;
    r.status = ('n' << 8) | 'n';
  }
  return reports;
}

std::string reply_body(const std::vector<report_record>& reports) {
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

void XMLCALL ignore_start(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL ignore_end(void*, const XML_Char*) {}
void XMLCALL ignore_text(void*, const XML_Char*, int) {}

size_t expat_only(const std::string& body) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetElementHandler(parser, ignore_start, ignore_end);
  XML_SetCharacterDataHandler(parser, ignore_text);
  const bool ok = XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE) ==
                  XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok ? max_reports_per_reply : 0;
}

// Reports per second of read over the body for about round_seconds.
template <typename reader>
double reports_per_second(reader read) {
  size_t reports = 0;
  const bench_clock::time_point start = bench_clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 10; ++i) reports += read();
    elapsed = std::chrono::duration<double>(bench_clock::now() - start).count();
  } while (elapsed < round_seconds);
  return static_cast<double>(reports) / elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace
}  // namespace tarnstock

int main(int argc, char** argv) {
  using namespace tarnstock;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string body = reply_body(sample_reports());
  reports_reply reply;
  const bool read = reports_reply_read(body, reply);
  const std::string difference =
      read ? reports_reply_difference(library_reports_reply_read(body), reply) : "not read";
  std::printf("reply: %d reports, %zu bytes; reader %s\n\n", max_reports_per_reply, body.size(),
              difference.empty() ? "reads it as the library does" : difference.c_str());
  std::printf("%5s  %14s  %14s  %14s  %8s  %8s\n", "round", "library/s", "reader/s",
              "expat-only/s", "reader:", "reader:");
  std::printf("%5s  %14s  %14s  %14s  %8s  %8s\n", "", "", "", "", "library", "expat");
  std::vector<double> library_rates, reader_rates, expat_rates;
  for (int round = 1; round <= rounds; ++round) {
    library_rates.push_back(reports_per_second([&] {
      return library_reports_reply_read(body).reports.size();
    }));
    reader_rates.push_back(reports_per_second([&] {
      return reports_reply_read(body, reply) ? reply.reports.size() : 0;
    }));
    expat_rates.push_back(reports_per_second([&] { return expat_only(body); }));
    std::printf("%5d  %14.0f  %14.0f  %14.0f  %8.2f  %8.2f\n", round, library_rates.back(),
                reader_rates.back(), expat_rates.back(), reader_rates.back() / library_rates.back(),
                reader_rates.back() / expat_rates.back());
  }
  const double library = median(library_rates);
  const double reader = median(reader_rates);
  const double expat = median(expat_rates);
  std::printf("%5s  %14.0f  %14.0f  %14.0f  %8.2f  %8.2f\n", "med.", library, reader, expat,
              reader / library, reader / expat);
  return 0;
}
