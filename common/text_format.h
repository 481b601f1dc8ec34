// Appending printf-formatted text to a growing owned text. Used to build
// table rows, file names and error texts piece by piece.
//
// Thread safety: none needed; each call works on the caller's own text.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <optional>
#include <string>

namespace tarnstock {

// Appends the formatted characters to text. Returns the number appended, or
// -1 when nothing was appended: the formatting failed, it produced no
// characters, or memory ran out. On -1 the text is left exactly as it was.
int append_format(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
int append_format_v(std::string& text, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));

// The same for a text that may be absent. An absent text becomes a new text
// holding the formatted characters, possibly none; the result is their number
// (0 for an empty result), or -1 when formatting or memory failed, in which
// case the text stays absent.
int append_format(std::optional<std::string>& text, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int append_format_v(std::optional<std::string>& text, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));

// The formatted text, cut to at most max_length characters. Used for error
// texts that travel in fixed-size fields.
std::string format_bounded_v(size_t max_length, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));

}  // namespace tarnstock
