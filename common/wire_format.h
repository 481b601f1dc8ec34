// Format strings of the XML-RPC library's builder (xmlrpc_build_value) and
// decomposer (xmlrpc_decompose_value) for an array of structs, made at
// compile time from a list of members, so that a layout is written down
// once (common/report_layout.h, the add_flow_ calls in protocol.cc) and its
// format strings cannot disagree with the argument lists made from the same
// list.
//
// Thread safety: constants and functions of their arguments only.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tarnstock {

// A member of a call or report as its format string names it: the index of
// its struct and the library's type letter.
struct wire_member {
  int wire_struct;
  char type;
};

// A format string of the library's builder or decomposer.
struct wire_format {
  char text[320] = {};
};

// The format of an array of the structs 0 to structs - 1 of members (in wire
// order): "({s:i,s:d}{s:s})" as built; as read, every struct takes further
// members ("{s:i,s:d,*}"). The evaluation fails to compile should the text
// outgrow its buffer.
constexpr wire_format format_of(std::span<const wire_member> members, int structs, bool lenient) {
  wire_format format;
  size_t at = 0;
  const auto append = [&format, &at](std::string_view text) {
    for (const char c : text) format.text[at++] = c;
  };
  append("(");
  int open = -1;
  for (const wire_member& member : members) {
    if (member.wire_struct >= structs) break;
    if (member.wire_struct != open) {
      if (open >= 0) append(lenient ? ",*}{" : "}{");
      if (open < 0) append("{");
      open = member.wire_struct;
    } else {
      append(",");
    }
    append("s:");
    append(std::string_view(&member.type, 1));
  }
  append(lenient ? ",*})" : "})");
  return format;
}

}  // namespace tarnstock
