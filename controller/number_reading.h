// Reading the numbers of option arguments. Each reader takes the number at
// the start of the text (leading blanks allowed) and ignores what follows
// it, as the controller's options are documented to; each refuses a text
// without a number and a value its option cannot hold, so no value ever
// wraps or overflows on its way into a setting.
//
// Thread safety: works on its arguments only.
#pragma once

#include <cstdint>

namespace tarnstock {

// A decimal number read as a double; "inf", "nan" and values too large for a
// double are refused. false when refused.
bool read_finite_double(const char* text, double& value);

// A decimal integer with an optional sign. Values beyond the range of long
// read as LONG_MIN or LONG_MAX. false when no digits lead the text.
bool read_long(const char* text, long& value);

// An unsigned decimal (an optional "+", no "-") of at most maximum. false
// when unreadable or larger.
bool read_unsigned(const char* text, uint64_t maximum, uint64_t& value);

// An unsigned hexadecimal number, with or without "0x", of at most maximum.
// false when unreadable or larger.
bool read_unsigned_hex(const char* text, uint64_t maximum, uint64_t& value);

}  // namespace tarnstock
