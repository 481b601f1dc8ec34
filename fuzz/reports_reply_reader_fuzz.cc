// Fuzzes the reports reply reader against the library path: whatever body
// the reader reads, the library (the XML check, the response parser and
// decode_report for each item) must read too, skip no item, and give the
// same more-flag, item count and records, doubles bit for bit. A body the
// reader leaves alone is the library's to judge and is not checked further.
//
// Each input is tried as a whole body, and also planted into a daemon's
// reply as the text of an int member and of a double member (the input
// split at its first newline), so that number forms meet both readers
// inside an otherwise valid reply.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/protocol.h"
#include "common/reports_reply_reader.h"
#include "common/reports_reply_testing.h"
#include "fuzz/fuzz_support.h"

namespace tarnstock {
namespace {

constexpr std::string_view int_text = "<i4>1500</i4>";
constexpr std::string_view double_text = "<double>0.005</double>";

// A reply of one report, as a daemon sends it, holding int_text and
// double_text.
std::string daemon_reply() {
  report_record report;
  report.pmtu = 1500;
  report.rtt_min = 0.005;
  report.counters.known = tcp_counters_all;
  fault_state fault;
  unique_value array(xmlrpc_array_new(&fault.env));
  unique_value flag(xmlrpc_int_new(&fault.env, 1));
  xmlrpc_array_append_item(&fault.env, array.get(), flag.get());
  unique_value item(build_report(&fault.env, report));
  xmlrpc_array_append_item(&fault.env, array.get(), item.get());
  xmlrpc_mem_block* block = xmlrpc_mem_block_new(&fault.env, 0);
  fuzz_require(!fault.env.fault_occurred, "the seed reply builds");
  xmlrpc_serialize_response(&fault.env, block, array.get());
  std::string body(static_cast<const char*>(xmlrpc_mem_block_contents(block)),
                   xmlrpc_mem_block_size(block));
  xmlrpc_mem_block_free(block);
  fuzz_require(
      body.find(int_text) != std::string::npos && body.find(double_text) != std::string::npos,
      "the seed reply holds the planted members");
  return body;
}

std::string planted(std::string body, std::string_view input) {
  const size_t split = std::min(input.find('\n'), input.size());
  const std::string_view for_int = input.substr(0, split);
  const std::string_view for_double = input.substr(std::min(split + 1, input.size()));
  body.replace(body.find(double_text), double_text.size(),
               "<double>" + std::string(for_double) + "</double>");
  body.replace(body.find(int_text), int_text.size(), "<i4>" + std::string(for_int) + "</i4>");
  return body;
}

void check(std::string_view body, reports_reply& reply) {
  if (!reports_reply_read(body, reply)) {
    fuzz_require(reply.reports.empty(), "a body not read leaves no reports");
    return;
  }
  const std::string difference = reports_reply_difference(library_reports_reply_read(body), reply);
  if (!difference.empty())
    std::fprintf(stderr, "reader and library differ: %s\n", difference.c_str());
  fuzz_require(difference.empty(), "what the reader reads, the library path reads the same");
}

}  // namespace
}  // namespace tarnstock

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnstock;
  static const std::string seed_reply = daemon_reply();
  static reports_reply reply;  // kept across inputs, as a caller keeps it
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input, reply);
  if (size <= 1024) check(planted(seed_reply, input), reply);
  return 0;
}
