#include "common/reports_reply_reader.h"

#include <expat.h>
#include <strings.h>
#include <xmlrpc-c/base.h>

#include <array>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "common/protocol.h"
#include "common/report_layout.h"
#include "common/xml_check.h"

namespace tarnstock {

namespace {

struct parser_free {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};
using unique_parser = std::unique_ptr<XML_ParserStruct, parser_free>;

// The wire values of one report, one slot per member, grouped by the struct
// that carries them in the order of common/report_layout.h, the optional
// cumulative counters within struct 7.
enum report_slot : uint8_t {
#define TARNSTOCK_SLOT(wire_struct, name, ...) slot_##name,
  TARNSTOCK_REPORT_MEMBERS(TARNSTOCK_SLOT, TARNSTOCK_SLOT, TARNSTOCK_SLOT)
#undef TARNSTOCK_SLOT
  // The number of slots.
  slot_count,
};
static_assert(slot_count <= 64, "the slots read are kept as bits of a uint64_t");

struct member_key {
  const char* name;
  uint8_t length;
  uint8_t wire_struct;
  bool is_double;  // a <double>; otherwise an <int> or <i4>
  bool optional;   // a cumulative counter, which older daemons do not send
};

constexpr member_key key(const char* name, int wire_struct, bool is_double, bool optional) {
  return member_key{name, static_cast<uint8_t>(std::char_traits<char>::length(name)),
                    static_cast<uint8_t>(wire_struct), is_double, optional};
}

// The member names by slot, as decode_report and decode_report_counters
// read them.
constexpr member_key report_keys[slot_count] = {
#define TARNSTOCK_KEY(wire_struct, name, codec, ...) \
  key(#name, wire_struct, std::is_same_v<wire_type_##codec, double>, false),
#define TARNSTOCK_SNAPSHOT_KEY(wire_struct, name, ...) key(#name, wire_struct, false, false),
#define TARNSTOCK_COUNTER_KEY(wire_struct, name, ...) key(#name, wire_struct, false, true),
    TARNSTOCK_REPORT_MEMBERS(TARNSTOCK_KEY, TARNSTOCK_SNAPSHOT_KEY, TARNSTOCK_COUNTER_KEY)
#undef TARNSTOCK_COUNTER_KEY
#undef TARNSTOCK_SNAPSHOT_KEY
#undef TARNSTOCK_KEY
};

constexpr int report_struct_count = 9;

// The first slot of each struct, and the end of the last; the slots of a
// struct are consecutive.
constexpr std::array<int, report_struct_count + 1> struct_first_slots() {
  std::array<int, report_struct_count + 1> first{};
  for (int group = 0; group <= report_struct_count; ++group) {
    int slot = 0;
    while (slot < slot_count && report_keys[slot].wire_struct < group) ++slot;
    first[static_cast<size_t>(group)] = slot;
  }
  return first;
}
constexpr std::array<int, report_struct_count + 1> struct_first_slot = struct_first_slots();

constexpr bool slots_in_struct_order() {
  for (int slot = 1; slot < slot_count; ++slot) {
    if (report_keys[slot].wire_struct < report_keys[slot - 1].wire_struct) return false;
  }
  return report_keys[slot_count - 1].wire_struct == report_struct_count - 1;
}
static_assert(slots_in_struct_order(), "the layout lists the members struct by struct");

constexpr uint64_t slot_bit(int slot) { return uint64_t{1} << slot; }

constexpr uint64_t required_slots(int group) {
  uint64_t bits = 0;
  for (int slot = struct_first_slot[group]; slot < struct_first_slot[group + 1]; ++slot) {
    if (!report_keys[slot].optional) bits |= slot_bit(slot);
  }
  return bits;
}

// The deepest element of the form read: the type element of a member's
// value (methodResponse, params, param, value, array, data, value, array,
// data, value, struct, member, value, int).
constexpr int reply_depth = 14;
// Array and struct levels the library's nesting limit must allow for that
// form (measured: xmlrpc-c 1.33 refuses it below 4).
constexpr size_t reply_nesting = 4;
// Text of a number, at most. The library writes a double in full decimal
// digits: DBL_MAX has 309, the smallest denormal 340 after the point.
constexpr size_t text_capacity = 512;

// What a character data handler does with the text of the open element.
enum text_mode : uint8_t {
  text_blank,  // only whitespace is allowed (between elements)
  text_keep,   // collected: a number or a member name
  text_ascii,  // a string that is skipped: printable ASCII and whitespace only
};

enum value_kind : uint8_t {
  value_none,
  value_int,
  value_double,
  value_string,
};

// What the handlers see while expat walks the document.
struct read_state {
  XML_Parser parser = nullptr;
  reports_reply* reply = nullptr;
  bool failed = false;
  int depth = 0;                       // elements open
  int children[reply_depth + 1] = {};  // child elements so far of the open one per depth
  int item = 0;                        // index of the reply item being read
  int group = 0;                       // the struct of the report being read
  uint64_t seen = 0;                   // slots read of the report being read
  int next_slot = 0;                   // the member expected next (daemons send in order)
  int32_t ints[slot_count] = {};
  double doubles[slot_count] = {};
  // The member being read.
  bool in_name = false;  // the open element at depth 13 is its <name>
  bool has_name = false;
  bool has_value = false;
  int member_slot = -1;            // -1: a member decode_report does not read
  value_kind scalar = value_none;  // the type element open at depth 14 (or 8 for item 0)
  value_kind member_kind = value_none;
  int32_t member_int = 0;
  double member_double = 0;
  // Text of the open element.
  text_mode mode = text_blank;
  bool text_is_blank = true;  // in text_ascii: only whitespace so far
  bool text_too_long = false;
  size_t text_length = 0;
  char text[text_capacity];
};

read_state& state_of(void* data) { return *static_cast<read_state*>(data); }

void fail(read_state& state) {
  if (state.failed) return;
  state.failed = true;
  XML_StopParser(state.parser, XML_FALSE);
}

bool named(const XML_Char* name, const char* expected) { return std::strcmp(name, expected) == 0; }

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The scalar types read: <int> and <i4> (one type in the library),
// <double>, and <string> for skipped members.
value_kind scalar_named(const XML_Char* name) {
  switch (name[0]) {
    case 'i':
      return named(name, "int") || named(name, "i4") ? value_int : value_none;
    case 'd':
      return named(name, "double") ? value_double : value_none;
    case 's':
      return named(name, "string") ? value_string : value_none;
    default:
      return value_none;
  }
}

std::string_view text_of(const read_state& state) {
  return std::string_view(state.text, state.text_length);
}

// An <int> as the library reads it (strtol after refusing leading
// whitespace): an optional sign and decimal digits, leading zeros allowed,
// within the int32 range; nothing else.
bool parse_int(std::string_view text, int32_t& out) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  if (i == text.size()) return false;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (digit > 9) return false;
    magnitude = magnitude * 10 + digit;
    if (magnitude > uint64_t{1} << 31) return false;
  }
  if (!negative && magnitude > INT32_MAX) return false;
  out = static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude)
                                      : static_cast<int64_t>(magnitude));
  return true;
}

// A <double> as the library reads it. The library accumulates the digits
// itself (each integer digit as value * 10 + digit, each fraction digit
// times a significance that starts at 0.1 and is multiplied by 0.1), which
// rounds differently from strtod: 0.75 arrives as 0.75000000000000011. Only
// when that sum overflows does it take strtod's value, and it refuses what
// strtod reports as out of range. The other forms it takes through strtod
// (exponents, hexadecimal, "inf", leading whitespace) are left to it.
// The arithmetic stays in separate double steps, which the build never
// contracts into fused multiply-adds (ISO mode, no FMA target).
bool parse_double(read_state& state, double& out) {
  const std::string_view text = text_of(state);
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  double sum = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    sum *= 10;
    sum += text[i] - '0';
    digits = true;
  }
  if (i < text.size() && text[i] == '.') {
    double significance = 0.1;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      const double term = (text[i] - '0') * significance;
      sum += term;
      significance *= 0.1;
      digits = true;
    }
  }
  if (i != text.size() || !digits || state.text_too_long) return false;
  if (sum <= DBL_MAX) {
    out = negative ? -sum : sum;
    return true;
  }
  // strtod needs the text terminated; the capacity leaves no room when full.
  if (state.text_length >= text_capacity) return false;
  state.text[state.text_length] = '\0';
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(state.text, &end);
  if (errno != 0 || *end != '\0' || !(value >= -DBL_MAX && value <= DBL_MAX)) return false;
  out = value;
  return true;
}

void text_start(read_state& state, text_mode mode) {
  state.mode = mode;
  state.text_length = 0;
  state.text_too_long = false;
  state.text_is_blank = true;
}

// The slot of the member named text in the struct being read, or -1.
int find_slot(const read_state& state, std::string_view text) {
  const int first = struct_first_slot[state.group];
  const int end = struct_first_slot[state.group + 1];
  const auto matches = [&](int slot) {
    return report_keys[slot].length == text.size() &&
           std::memcmp(report_keys[slot].name, text.data(), text.size()) == 0;
  };
  if (state.next_slot >= first && state.next_slot < end && matches(state.next_slot)) {
    return state.next_slot;
  }
  for (int slot = first; slot < end; ++slot) {
    if (matches(slot)) return slot;
  }
  return -1;
}

bool member_name_end(read_state& state) {
  if (state.text_too_long) return false;
  const std::string_view text = text_of(state);
  state.member_slot = find_slot(state, text);
  state.has_name = true;
  if (state.member_slot >= 0) return true;
  // A member skipped; its name is kept to plain ASCII like skipped strings.
  for (const char c : text) {
    if ((c < 0x20 || c > 0x7e) && !is_blank(c)) return false;
  }
  return true;
}

bool member_scalar_end(read_state& state) {
  state.member_kind = state.scalar;
  switch (state.scalar) {
    case value_int:
      return !state.text_too_long && parse_int(text_of(state), state.member_int);
    case value_double:
      return parse_double(state, state.member_double);
    default:
      return true;  // a string, already checked
  }
}

bool member_value_end(read_state& state) {
  state.has_value = true;
  const int children = state.children[13];
  if (children == 0) state.member_kind = value_string;  // an untyped value is a string
  return children <= 1;
}

// A member decode_report reads is stored once and with its type; one it
// does not read is skipped, its value already checked.
bool member_end(read_state& state) {
  if (!state.has_name || !state.has_value) return false;
  const int slot = state.member_slot;
  if (slot < 0) return true;
  const member_key& key = report_keys[slot];
  if ((state.seen & slot_bit(slot)) != 0) return false;
  state.seen |= slot_bit(slot);
  state.next_slot = slot + 1;
  if (key.is_double) {
    state.doubles[slot] = state.member_double;
    return state.member_kind == value_double;
  }
  state.ints[slot] = state.member_int;
  return state.member_kind == value_int;
}

bool struct_end(const read_state& state) {
  const uint64_t required = required_slots(state.group);
  return (state.seen & required) == required;
}

// The wire value of a slot, of the codec's type.
template <typename wire>
wire slot_value(const read_state& state, int slot);
template <>
int32_t slot_value<int32_t>(const read_state& state, int slot) {
  return state.ints[slot];
}
template <>
double slot_value<double>(const read_state& state, int slot) {
  return state.doubles[slot];
}

// The record from the wire values, as decode_report makes it. A counter is
// known when all of its members came, as decode_report_counters has it.
void report_end(read_state& state) {
  report_record& r = state.reply->reports.emplace_back();
#define TARNSTOCK_FILL(wire_struct, name, codec, field) \
  wire_decode_##codec(slot_value<wire_type_##codec>(state, slot_##name), r.field);
#define TARNSTOCK_FILL_SNAPSHOT(wire_struct, name, ...) \
  wire_decode_whole(state.ints[slot_##name], r.tcp.name);
  TARNSTOCK_REPORT_MEMBERS(TARNSTOCK_FILL, TARNSTOCK_FILL_SNAPSHOT, TARNSTOCK_LAYOUT_SKIP)
#undef TARNSTOCK_FILL_SNAPSHOT
#undef TARNSTOCK_FILL
  tcp_counters& c = r.counters;
  uint32_t missing = 0;
#define TARNSTOCK_COUNTER_SEEN(wire_struct, name, codec, field, bit) \
  c.known |= (bit);                                                  \
  if ((state.seen & slot_bit(slot_##name)) == 0) missing |= (bit);
  TARNSTOCK_REPORT_MEMBERS(TARNSTOCK_LAYOUT_SKIP, TARNSTOCK_LAYOUT_SKIP, TARNSTOCK_COUNTER_SEEN)
#undef TARNSTOCK_COUNTER_SEEN
  c.known &= ~missing;
#define TARNSTOCK_FILL_COUNTER(wire_struct, name, codec, field, bit) \
  if ((c.known & (bit)) != 0) wire_decode_##codec(state.ints[slot_##name], c.field);
  TARNSTOCK_REPORT_MEMBERS(TARNSTOCK_LAYOUT_SKIP, TARNSTOCK_LAYOUT_SKIP, TARNSTOCK_FILL_COUNTER)
#undef TARNSTOCK_FILL_COUNTER
}

// Whether the element name may open at the new depth, given that it is
// the count-th child of its parent; prepares what its content needs.
bool element_start(read_state& state, const XML_Char* name, int count) {
  switch (state.depth) {
    case 1:
      return named(name, "methodResponse");
    case 2:
      return count == 1 && named(name, "params");
    case 3:
      return count == 1 && named(name, "param");
    case 4:
      return count == 1 && named(name, "value");
    case 5:
      return count == 1 && named(name, "array");
    case 6:
      return count == 1 && named(name, "data");
    case 7:
      state.item = count - 1;
      return named(name, "value");
    case 8:
      if (count != 1) return false;
      if (state.item == 0) {  // the more-flag
        state.scalar = scalar_named(name);
        text_start(state, text_keep);
        return state.scalar == value_int;
      }
      state.seen = 0;
      state.next_slot = 0;
      return named(name, "array");
    case 9:
      return count == 1 && state.item > 0 && named(name, "data");
    case 10:
      state.group = count - 1;
      return count <= report_struct_count && named(name, "value");
    case 11:
      return count == 1 && named(name, "struct");
    case 12:
      state.has_name = false;
      state.has_value = false;
      state.member_slot = -1;
      state.member_kind = value_none;
      return named(name, "member");
    case 13:
      if (named(name, "name")) {
        state.in_name = true;
        text_start(state, text_keep);
        return !state.has_name;
      }
      state.in_name = false;
      text_start(state, text_ascii);
      return !state.has_value && named(name, "value");
    case 14: {
      // The text before a type element is ignored by the library; only
      // whitespace is taken here.
      if (state.in_name || count != 1 || !state.text_is_blank) return false;
      state.scalar = scalar_named(name);
      text_start(state, state.scalar == value_string ? text_ascii : text_keep);
      return state.scalar != value_none;
    }
    default:
      return false;
  }
}

// Whether the element at the current depth is complete as it ends.
bool element_end(read_state& state) {
  const int children = state.children[state.depth];
  switch (state.depth) {
    case 14:
      return member_scalar_end(state);
    case 13:
      return state.in_name ? member_name_end(state) : member_value_end(state);
    case 12:
      return member_end(state);
    case 11:
      return struct_end(state);
    case 9:
      return children == report_struct_count;
    case 8:
      if (state.item == 0) {
        return !state.text_too_long && parse_int(text_of(state), state.reply->more);
      }
      if (children != 1) return false;
      report_end(state);
      return true;
    case 6:
      state.reply->item_count = children;
      return children >= 1;
    default:  // every other element holds exactly one
      return children == 1;
  }
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  read_state& state = state_of(data);
  if (state.failed) return;
  // The library ignores attributes; a daemon sends none.
  if (attributes[0] != nullptr || state.depth >= reply_depth) {
    fail(state);
    return;
  }
  const int count = ++state.children[state.depth];
  ++state.depth;
  state.children[state.depth] = 0;
  state.mode = text_blank;
  if (!element_start(state, name, count)) fail(state);
}

void XMLCALL on_end(void* data, const XML_Char*) {
  read_state& state = state_of(data);
  if (state.failed) return;
  const bool complete = element_end(state);
  --state.depth;
  state.mode = text_blank;  // the parent's text after a child
  if (!complete) fail(state);
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  read_state& state = state_of(data);
  if (state.failed) return;
  const auto size = static_cast<size_t>(length);
  switch (state.mode) {
    case text_blank:
      for (size_t i = 0; i < size; ++i) {
        if (!is_blank(text[i])) {
          fail(state);
          return;
        }
      }
      return;
    case text_keep:
      if (size > text_capacity - state.text_length) {
        state.text_too_long = true;
        return;
      }
      std::memcpy(state.text + state.text_length, text, size);
      state.text_length += size;
      return;
    case text_ascii:
      for (size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (is_blank(c)) continue;
        if (c < 0x20 || c > 0x7e) {
          fail(state);
          return;
        }
        state.text_is_blank = false;
      }
      return;
  }
}

void XMLCALL on_declaration(void* data, const XML_Char* version, const XML_Char* encoding, int) {
  read_state& state = state_of(data);
  if ((version != nullptr && !named(version, "1.0")) ||
      (encoding != nullptr && strcasecmp(encoding, "UTF-8") != 0)) {
    fail(state);
  }
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  fail(state_of(data));
}

void XMLCALL on_instruction(void* data, const XML_Char*, const XML_Char*) { fail(state_of(data)); }

void XMLCALL on_comment(void* data, const XML_Char*) { fail(state_of(data)); }

bool read_body(std::string_view body, reports_reply& reply) {
  const xml_check_limits limits = xml_check_library_limits();
  if (body.size() > limits.max_size || body.size() > static_cast<size_t>(INT_MAX) ||
      limits.max_depth < static_cast<size_t>(reply_depth) ||
      xmlrpc_limit_get(XMLRPC_NESTING_LIMIT_ID) < reply_nesting) {
    return false;
  }
  // A byte order mark is left to the library.
  if (body.size() >= 3 && std::memcmp(body.data(), "\xef\xbb\xbf", 3) == 0) return false;
  // UTF-8 only: a document in another encoding fails to parse here.
  unique_parser parser(XML_ParserCreate("UTF-8"));
  if (!parser) return false;
  read_state state;
  state.parser = parser.get();
  state.reply = &reply;
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetXmlDeclHandler(parser.get(), on_declaration);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  XML_SetProcessingInstructionHandler(parser.get(), on_instruction);
  XML_SetCommentHandler(parser.get(), on_comment);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  const auto status = XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE);
  return status == XML_STATUS_OK && !state.failed && state.depth == 0 && reply.item_count >= 1 &&
         reply.reports.size() == static_cast<size_t>(reply.item_count - 1);
}

}  // namespace

bool reports_reply_read(std::string_view body, reports_reply& reply) {
  reply.more = 0;
  reply.item_count = 0;
  reply.reports.clear();
  if (read_body(body, reply)) return true;
  reply.more = 0;
  reply.item_count = 0;
  reply.reports.clear();
  return false;
}

}  // namespace tarnstock
