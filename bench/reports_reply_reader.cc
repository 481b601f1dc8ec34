// Benchmark of reading get_reports replies: reports per second of the
// library path (xml_check, xmlrpc_parse_response2, decode_report per item)
// against the reports reply reader, on a 50-report reply as a daemon sends
// it, with expat over the same body with empty handlers as the floor of
// what any expat reader costs. The paths take turns in every round, so a
// change in the machine's speed shows in all of them alike. Prints a table
// and never fails:
//
//   build/bench/reports_reply_reader_bench [ROUNDS]   (5 by default)
#include "common/reports_reply_reader.h"

#include <expat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/report_bench.h"
#include "common/protocol.h"
#include "common/reports_reply_testing.h"

namespace tarnstock {
namespace {

void XMLCALL ignore_start(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL ignore_end(void*, const XML_Char*) {}
void XMLCALL ignore_text(void*, const XML_Char*, int) {}

size_t expat_only(const std::string& body) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetElementHandler(parser, ignore_start, ignore_end);
  XML_SetCharacterDataHandler(parser, ignore_text);
  const bool ok =
      XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok ? max_reports_per_reply : 0;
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
  std::printf("%5s  %14s  %14s  %14s  %8s  %8s\n", "round", "library/s", "reader/s", "expat-only/s",
              "reader:", "reader:");
  std::printf("%5s  %14s  %14s  %14s  %8s  %8s\n", "", "", "", "", "library", "expat");
  std::vector<double> library_rates, reader_rates, expat_rates;
  for (int round = 1; round <= rounds; ++round) {
    library_rates.push_back(
        items_per_second([&] { return library_reports_reply_read(body).reports.size(); }));
    reader_rates.push_back(items_per_second(
        [&] { return reports_reply_read(body, reply) ? reply.reports.size() : 0; }));
    expat_rates.push_back(items_per_second([&] { return expat_only(body); }));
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
