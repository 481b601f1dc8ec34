// A check of XML-RPC documents (calls and responses) before the XML-RPC
// library parses them. The library cannot take every well-formed document
// safely: an <i8> element whose text is not a 64-bit integer makes it format
// its own error message from a bad pointer and crash the process, and
// entity declarations in a document type declaration let a few hundred bytes
// expand into gigabytes. Every document that arrives from the network passes
// this check first; one that fails is answered or reported as a fault and
// never reaches the library.
//
// The document is read with expat, independently of the library's own
// parser. It must be well formed, within the size and depth limits, hold no
// document type declaration (and so no entity declarations), and every
// <i8> or <ex:i8> element must hold a decimal 64-bit integer: an optional
// sign and digits, nothing else, no child elements.
//
// Thread safety: xml_check may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnstock {

struct xml_check_limits {
  size_t max_size;   // bytes
  size_t max_depth;  // elements open at once, the root included
};

// The limits that match the XML-RPC library's own: its document size limit,
// and enough depth for its nesting limit of arrays and structs (three
// elements per level, plus the frame of a call or response).
xml_check_limits xml_check_library_limits();

// true when document passes the check. false with a one-line English text in
// error saying what failed and where (line number), for a fault string or a
// log line; the text quotes no more than a few dozen bytes of the document.
bool xml_check(std::string_view document, const xml_check_limits& limits, std::string& error);

}  // namespace tarnstock
