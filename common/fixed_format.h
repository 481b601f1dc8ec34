// Doubles as fixed-point text, the text printf's "%.*f" gives, made without
// printf: the interval table formats some thirty numbers per row and tens of
// thousands of rows per second. The value is rounded exactly, halves to even
// as glibc does; infinities and NaN read "inf", "-inf", "nan", "-nan"; a
// negative value that rounds to zero keeps its sign ("-0.000").
//
// Thread safety: none needed; each call works on its arguments only.
#pragma once

#include <cstddef>

namespace tarnstock {

// Room that format_fixed needs for any double at precisions up to 80.
constexpr size_t fixed_text_room = 400;

// Writes value with precision decimals to text, which holds room chars, with
// no terminator. Returns the number of chars written, or 0 when they do not
// fit or precision is negative (printf's default precision is not taken).
size_t format_fixed(char* text, size_t room, double value, int precision);

}  // namespace tarnstock
