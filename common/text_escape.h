// Escaping of texts that came from elsewhere (the network, a daemon) before
// they are printed or logged, so that no text can end a line, forge the
// next one or steer a terminal. The daemon's log applies it to every entry;
// the controller and the stop tool to every text a daemon sent.
//
// The rule, byte by byte:
//   newline, carriage return, tab  ->  \n  \r  \t
//   other bytes below 0x20, 0x7f   ->  \xHH (two lower-case hex digits)
//   backslash                      ->  \\   (so that every escape is unambiguous)
//   C1 controls U+0080 to U+009F   ->  \xc2\xHH (their two UTF-8 bytes)
//   bytes that are not UTF-8       ->  \xHH
//   everything else, ordinary UTF-8 characters included, stays as it is.
// The result is valid UTF-8 without control characters, and the original
// bytes can be read back from it.
//
// Thread safety: none needed; works on its argument only.
#pragma once

#include <string>
#include <string_view>

namespace tarnstock {

// The text with the rule above applied; at most four times as long. May
// throw std::bad_alloc.
std::string text_escape(std::string_view text);

}  // namespace tarnstock
