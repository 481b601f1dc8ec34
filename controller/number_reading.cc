/*
 * Converts option text with the C library's strto functions and stores the result only after its
 * checks pass, so a refused text leaves the caller's value unchanged.
 */
#include "controller/number_reading.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tarnstock {

namespace {

const char* skip_blanks(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  return text;
}

// strtoull accepts a leading "-" and negates the value modulo 2**64; a
// negative number is refused here before it can wrap.
bool read_unsigned_base(const char* text, int base, uint64_t maximum, uint64_t& value) {
  text = skip_blanks(text);
  if (*text == '-') return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it, so a stale ERANGE would refuse a good
  // number. Without the ERANGE test, a saturated result would pass when maximum is UINT64_MAX.
  errno = 0;
  const unsigned long long read = std::strtoull(text, &end, base);
  if (end == text || errno == ERANGE || read > maximum) return false;
  value = read;
  return true;
}

}  // namespace

bool read_finite_double(const char* text, double& value) {
  char* end = nullptr;
  const double read = std::strtod(text, &end);
  // A text such as "1e999" comes back from strtod as infinity, so isfinite catches overflow too.
  if (end == text || !std::isfinite(read)) return false;
  value = read;
  return true;
}

bool read_long(const char* text, long& value) {
  char* end = nullptr;
  const long read = std::strtol(text, &end, 10);
  if (end == text) return false;
  value = read;
  return true;
}

bool read_unsigned(const char* text, uint64_t maximum, uint64_t& value) {
  return read_unsigned_base(text, 10, maximum, value);
}

bool read_unsigned_hex(const char* text, uint64_t maximum, uint64_t& value) {
  return read_unsigned_base(text, 16, maximum, value);
}

}  // namespace tarnstock
