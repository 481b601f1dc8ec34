#include "common/xml_check.h"

#include <expat.h>
#include <xmlrpc-c/base.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/text_format.h"

namespace tarnstock {

namespace {

// Bytes of a document that an error text quotes at most.
constexpr size_t quoted_length = 32;

struct parser_free {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};
using unique_parser = std::unique_ptr<XML_ParserStruct, parser_free>;

// What the handlers see while expat walks the document.
struct check_state {
  XML_Parser parser = nullptr;
  size_t max_depth = 0;
  size_t depth = 0;
  bool in_integer = false;  // inside an <i8> element, which has no children
  std::string integer_text;
  std::string error;  // set by the handler that stopped the parser
};

void stop(check_state& state, const char* format, ...) __attribute__((format(printf, 2, 3)));

void stop(check_state& state, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  append_format_v(state.error, format, arguments);
  va_end(arguments);
  append_format(state.error, " (line %lu)",
                static_cast<unsigned long>(XML_GetCurrentLineNumber(state.parser)));
  XML_StopParser(state.parser, XML_FALSE);
}

// The first bytes of text, with anything but printable ASCII shown as '?',
// so the quote cannot break a log line or a terminal.
std::string quote(std::string_view text) {
  std::string quoted(text.substr(0, quoted_length));
  for (char& c : quoted) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  if (text.size() > quoted_length) quoted += "...";
  return quoted;
}

// The library treats "ex:i8" as "i8"; any other prefix is an unknown type.
bool is_i8(const XML_Char* name) {
  return std::strcmp(name, "i8") == 0 || std::strcmp(name, "ex:i8") == 0;
}

// A decimal integer as the library reads an <i8>: an optional sign, at
// least one digit, nothing else, within the range of int64_t.
bool is_int64_text(const std::string& text) {
  const size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  std::strtoimax(text.c_str(), &end, 10);
  return errno != ERANGE && *end == '\0';
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
  auto& state = *static_cast<check_state*>(data);
  if (state.in_integer) {
    stop(state, "<i8> element holds an element <%s>", quote(name).c_str());
    return;
  }
  if (++state.depth > state.max_depth) {
    stop(state, "elements nested deeper than %zu", state.max_depth);
    return;
  }
  if (is_i8(name)) {
    state.in_integer = true;
    state.integer_text.clear();
  }
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto& state = *static_cast<check_state*>(data);
  --state.depth;
  if (!state.in_integer) return;
  state.in_integer = false;
  if (!is_int64_text(state.integer_text)) {
    stop(state, "<i8> element holds '%s', not a 64-bit integer", quote(state.integer_text).c_str());
  }
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  auto& state = *static_cast<check_state*>(data);
  // An integer's text is short; anything longer is wrong already, and
  // collecting it unbounded would let one element use much memory.
  if (state.in_integer && state.integer_text.size() <= quoted_length) {
    state.integer_text.append(text, static_cast<size_t>(length));
  }
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  stop(*static_cast<check_state*>(data), "document type declarations are not accepted");
}

}  // namespace

xml_check_limits xml_check_library_limits() {
  const size_t nesting = xmlrpc_limit_get(XMLRPC_NESTING_LIMIT_ID);
  return xml_check_limits{xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID), 3 * nesting + 8};
}

bool xml_check(std::string_view document, const xml_check_limits& limits, std::string& error) {
  error.clear();
  if (document.size() > limits.max_size) {
    append_format(error, "XML document of %zu bytes is larger than the limit of %zu bytes",
                  document.size(), limits.max_size);
    return false;
  }
  unique_parser parser(XML_ParserCreate(nullptr));
  if (!parser) {
    error = "out of memory for the XML check";
    return false;
  }
  check_state state;
  state.parser = parser.get();
  state.max_depth = limits.max_depth;
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  // The size is bounded above, so it fits expat's int length.
  const auto status =
      XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE);
  if (!state.error.empty()) {
    error = "XML check: " + state.error;
    return false;
  }
  if (status != XML_STATUS_OK) {
    append_format(error, "XML check: %s (line %lu)",
                  XML_ErrorString(XML_GetErrorCode(parser.get())),
                  static_cast<unsigned long>(XML_GetCurrentLineNumber(parser.get())));
    return false;
  }
  return true;
}

}  // namespace tarnstock
