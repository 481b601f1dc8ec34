// What the reports reply reader is checked against: the library path that
// reads a get_reports reply body (xml_check, xmlrpc_parse_response2, the
// more-flag, decode_report for each item, skipping those that do not
// decode, as the controller does), and a comparison of report records field
// by field, doubles by their bits. For the reader's tests, its fuzz target
// and its benchmark.
//
// Thread safety: every function works on its arguments only.
#pragma once

#include <xmlrpc-c/base.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol.h"
#include "common/records.h"
#include "common/reports_reply_reader.h"
#include "common/xml_check.h"

namespace tarnstock {

// A get_reports reply as the library path reads it.
struct library_reports_reply {
  bool read = false;   // passed the check, parsed without a fault, an array with item 0 an int
  int32_t more = 0;    // item 0
  int item_count = 0;  // items of the array
  int skipped = 0;     // items 1 to item_count - 1 that did not decode
  std::vector<report_record> reports;  // the items that decoded, in order
};

inline library_reports_reply library_reports_reply_read(std::string_view body) {
  library_reports_reply reply;
  std::string error;
  if (!xml_check(body, xml_check_library_limits(), error)) return reply;
  fault_state parse;
  xmlrpc_value* raw_result = nullptr;
  int fault_code = 0;
  const char* fault_string = nullptr;
  xmlrpc_parse_response2(&parse.env, body.data(), body.size(), &raw_result, &fault_code,
                         &fault_string);
  if (parse.env.fault_occurred) return reply;
  if (fault_string != nullptr) {
    std::free(const_cast<char*>(fault_string));
    return reply;
  }
  const unique_value result(raw_result);
  fault_state shape;
  const int size = xmlrpc_array_size(&shape.env, result.get());
  if (shape.env.fault_occurred || size == 0) return reply;
  xmlrpc_value* raw_flag = nullptr;
  xmlrpc_array_read_item(&shape.env, result.get(), 0, &raw_flag);
  if (shape.env.fault_occurred) return reply;
  const unique_value flag(raw_flag);
  xmlrpc_read_int(&shape.env, flag.get(), &reply.more);
  if (shape.env.fault_occurred) return reply;
  reply.read = true;
  reply.item_count = size;
  for (int index = 1; index < size; ++index) {
    fault_state fault;
    xmlrpc_value* raw_item = nullptr;
    xmlrpc_array_read_item(&fault.env, result.get(), static_cast<unsigned>(index), &raw_item);
    if (fault.env.fault_occurred) {
      ++reply.skipped;
      continue;
    }
    const unique_value item(raw_item);
    report_record report;
    decode_report(&fault.env, item.get(), report);
    if (fault.env.fault_occurred) {
      ++reply.skipped;
      continue;
    }
    reply.reports.push_back(report);
  }
  return reply;
}

// The name of the first field in which a and b differ, doubles compared by
// their bits (so -0 differs from 0 and NaN may equal NaN); nullptr when
// they are the same.
inline const char* report_record_difference(const report_record& a, const report_record& b) {
#define TARNSTOCK_SAME_FIELD(field) \
  if (std::memcmp(&a.field, &b.field, sizeof a.field) != 0) return #field
  TARNSTOCK_SAME_FIELD(id);
  TARNSTOCK_SAME_FIELD(endpoint);
  TARNSTOCK_SAME_FIELD(type);
  TARNSTOCK_SAME_FIELD(begin.seconds);
  TARNSTOCK_SAME_FIELD(begin.nanoseconds);
  TARNSTOCK_SAME_FIELD(end.seconds);
  TARNSTOCK_SAME_FIELD(end.nanoseconds);
  TARNSTOCK_SAME_FIELD(bytes_read);
  TARNSTOCK_SAME_FIELD(bytes_written);
  TARNSTOCK_SAME_FIELD(request_blocks_read);
  TARNSTOCK_SAME_FIELD(request_blocks_written);
  TARNSTOCK_SAME_FIELD(response_blocks_read);
  TARNSTOCK_SAME_FIELD(response_blocks_written);
  TARNSTOCK_SAME_FIELD(iat_min);
  TARNSTOCK_SAME_FIELD(iat_max);
  TARNSTOCK_SAME_FIELD(iat_sum);
  TARNSTOCK_SAME_FIELD(delay_min);
  TARNSTOCK_SAME_FIELD(delay_max);
  TARNSTOCK_SAME_FIELD(delay_sum);
  TARNSTOCK_SAME_FIELD(rtt_min);
  TARNSTOCK_SAME_FIELD(rtt_max);
  TARNSTOCK_SAME_FIELD(rtt_sum);
#define TARNSTOCK_SAME_SNAPSHOT_FIELD(wire_struct, name, ...) TARNSTOCK_SAME_FIELD(tcp.name);
  TARNSTOCK_TCP_SNAPSHOT_FIELDS(TARNSTOCK_SAME_SNAPSHOT_FIELD)
#undef TARNSTOCK_SAME_SNAPSHOT_FIELD
  TARNSTOCK_SAME_FIELD(counters.total_retrans);
  TARNSTOCK_SAME_FIELD(counters.bytes_retrans);
  TARNSTOCK_SAME_FIELD(counters.delivery_rate);
  TARNSTOCK_SAME_FIELD(counters.min_rtt);
  TARNSTOCK_SAME_FIELD(counters.known);
  TARNSTOCK_SAME_FIELD(pmtu);
  TARNSTOCK_SAME_FIELD(imtu);
  TARNSTOCK_SAME_FIELD(status);
#undef TARNSTOCK_SAME_FIELD
  return nullptr;
}

// Why the reader's reading differs from the library's, or "" when it does
// not: the library read the reply with no item skipped, the same more-flag
// and item count, and the same records in order.
inline std::string reports_reply_difference(const library_reports_reply& library,
                                            const reports_reply& reader) {
  const std::vector<report_record>& reports = reader.reports;
  if (!library.read) return "the library path does not read the reply";
  if (library.skipped != 0)
    return "the library path skips " + std::to_string(library.skipped) + " item(s)";
  if (library.more != reader.more) return "more-flag differs";
  if (library.item_count != reader.item_count) return "item count differs";
  if (library.reports.size() != reports.size()) return "number of reports differs";
  for (size_t i = 0; i < reports.size(); ++i) {
    if (const char* field = report_record_difference(library.reports[i], reports[i])) {
      return "report " + std::to_string(i) + " differs in " + field;
    }
  }
  return "";
}

}  // namespace tarnstock
