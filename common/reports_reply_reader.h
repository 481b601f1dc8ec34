// A fast reader of get_reports replies: it reads the reply body, as the HTTP
// reply delivered it, straight into report records with expat, without the
// XML-RPC library's value tree. At thousands of flows the controller decodes
// tens of thousands of reports per second, several times what the library
// manages per core.
//
// The reader takes only the form a daemon sends and that it is sure of: a
// response whose one parameter is an array, item 0 an <int> (the more-flag)
// and every further item an array of nine structs with the members that
// decode_report reads, ints as <int> or <i4> and doubles as <double>, with
// whitespace between the elements. Members a struct has beyond those are
// skipped when they hold an int, a double or an ASCII string, as the
// library ignores them. Anything else makes the whole reply "not read": a
// fault, a document type declaration, a processing instruction or comment,
// an attribute, an unknown or misplaced element, a missing, duplicate or
// wrongly typed member, a value the library would refuse or read
// differently, a document past the XML check's size or depth limits, an
// empty array. The caller then gives the body to the library path (xml_check,
// xmlrpc_parse_response2, decode_report per item), which decides what it
// means; such replies are rare.
//
// What the reader reads is exactly what the library path gives: the same
// more-flag, number of items and records, bit for bit (doubles are converted
// as the library converts them, which is not strtod's rounding).
//
// Thread safety: reports_reply_read may be called from any number of
// threads at once, each with its own reply record.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/records.h"

namespace tarnstock {

// A get_reports reply as read.
struct reports_reply {
  int32_t more = 0;                    // item 0: not 0 when the daemon holds further reports
  int item_count = 0;                  // items of the reply array, item 0 included; at least 1
  std::vector<report_record> reports;  // items 1 to item_count - 1, in order; its
                                       // capacity is kept from one call to the next
};

// Reads body into reply. true when read: reply holds the more-flag, the
// item count and every report, as the library path would decode them (no
// item is skipped). false when not read: reply.reports is empty and the
// body goes to the library path. Never fails otherwise; allocates only when
// reply.reports must grow.
bool reports_reply_read(std::string_view body, reports_reply& reply);

}  // namespace tarnstock
