#include "common/fixed_format.h"

#include <bit>
#include <charconv>
#include <cstdint>

namespace tarnstock {

namespace {

// The fast path takes values below this magnitude at precisions up to
// fast_precision_max, so that the scaled value stays below 10**18 < 2**63.
constexpr double fast_magnitude_limit = 1e12;
constexpr int fast_precision_max = 6;
constexpr uint64_t powers_of_ten[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
// Longest fast-path text: sign, 13 integer digits (a value just below 10**12
// may round up to it), point, 6 decimals.
constexpr size_t fast_text_max = 21;

// g++ offers 128-bit integers as an extension.
__extension__ typedef unsigned __int128 u128;

// value (finite, |value| < fast_magnitude_limit) times 10**precision,
// rounded to an integer, halves to even. A double is m * 2**e with an
// integer m below 2**53; m * 10**precision is exact in 128 bits and the
// division by 2**-e is a shift whose remainder decides the rounding.
uint64_t scaled_rounded(double value, int precision) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  const uint64_t m = biased == 0 ? fraction : fraction | uint64_t{1} << 52;
  const int e = (biased == 0 ? 1 : biased) - 1075;
  const uint64_t scale = powers_of_ten[precision];
  // Below 10**12 < 2**52 the exponent is negative: the shift is at least 1.
  // m * scale < 2**73, so beyond a shift of 127 the quotient is 0 and the
  // remainder below one half.
  const int shift = -e;
  if (shift > 127) return 0;
  const u128 product = static_cast<u128>(m) * scale;
  uint64_t quotient = static_cast<uint64_t>(product >> shift);
  const u128 remainder = product & ((u128{1} << shift) - 1);
  const u128 half = u128{1} << (shift - 1);
  if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
  return quotient;
}

size_t format_fast(char* text, double value, int precision) {
  char* next = text;
  if (std::bit_cast<uint64_t>(value) >> 63 != 0) *next++ = '-';  // -0.0 too, as printf
  const uint64_t scaled = scaled_rounded(value, precision);
  const uint64_t scale = powers_of_ten[precision];
  // text has room for fast_text_max chars.
  next = std::to_chars(next, text + fast_text_max, scaled / scale).ptr;
  if (precision > 0) {
    *next++ = '.';
    uint64_t decimals = scaled % scale;
    for (int k = precision - 1; k >= 0; --k) {
      next[k] = static_cast<char>('0' + decimals % 10);
      decimals /= 10;
    }
    next += precision;
  }
  return static_cast<size_t>(next - text);
}

}  // namespace

size_t format_fixed(char* text, size_t room, double value, int precision) {
  if (precision < 0) return 0;
  // NaN and infinities fail the comparison and go to std::to_chars.
  if (precision <= fast_precision_max && room >= fast_text_max && value > -fast_magnitude_limit &&
      value < fast_magnitude_limit) {
    return format_fast(text, value, precision);
  }
  // std::to_chars rounds exactly too, in its general and slower way.
  const auto [end, error] =
      std::to_chars(text, text + room, value, std::chars_format::fixed, precision);
  if (error != std::errc{}) return 0;
  return static_cast<size_t>(end - text);
}

}  // namespace tarnstock
