#include "common/fixed_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace tarnstock {
namespace {

std::string fixed(double value, int precision) {
  char text[fixed_text_room];
  return std::string(text, format_fixed(text, sizeof text, value, precision));
}

std::string printed(double value, int precision) {
  char text[fixed_text_room + 1];
  const int length = std::snprintf(text, sizeof text, "%.*f", precision, value);
  return length < 0 ? "<printf failed>" : std::string(text, static_cast<size_t>(length));
}

// The value in hexadecimal, exact, for the failure message.
std::string exact(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", value);
  return text;
}

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

TEST(FixedFormat, RoundsLikePrintf) {
  const struct {
    double value;
    int precision;
    const char* text;
  } cases[] = {
      {0.125, 2, "0.12"},  // exact halves go to even
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {-2.5, 0, "-2"},
      {0.0005, 3, "0.001"},  // just above the half in binary
      {1.0005, 3, "1.000"},  // just below it
      {2.675, 2, "2.67"},
      {0.1234565, 6, "0.123456"},
      {-0.0, 3, "-0.000"},  // the sign of zero stays
      {-0.0001, 3, "-0.000"},
      {0.0, 0, "0"},
      {4.9e-324, 6, "0.000000"},  // the smallest subnormal
      {2147483647.0, 0, "2147483647"},
      {999999999999.99951, 3, "1000000000000.000"},  // rounds over the fast path's limit
      {1e12, 1, "1000000000000.0"},
      {9007199254740993.0, 2, "9007199254740992.00"},  // 2**53 + 1 is no double
      {1e22, 0, "10000000000000000000000"},
      {0.1, 20, "0.10000000000000000555"},
      {infinity, 3, "inf"},
      {-infinity, 0, "-inf"},
      {quiet_nan, 6, "nan"},
      {-quiet_nan, 1, "-nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixed(c.value, c.precision), c.text) << exact(c.value) << " ." << c.precision;
    EXPECT_EQ(printed(c.value, c.precision), c.text) << exact(c.value) << " ." << c.precision;
  }
}

// Many values of every kind against glibc's printf: raw bit patterns (all
// magnitudes, subnormals, infinities, NaN), numbers in the table's range,
// decimals at a rounding boundary, and exact binary halves.
TEST(FixedFormat, MatchesPrintfOnRandomValues) {
  std::mt19937_64 random(20240501);
  std::uniform_real_distribution<double> magnitude(-16, 16);
  std::uniform_int_distribution<int> precision_of(0, 9);
  int mismatches = 0;
  for (int k = 0; k < 400000 && mismatches < 10; ++k) {
    const int precision = k % 50 == 0 ? 10 + static_cast<int>(random() % 70) : precision_of(random);
    double value = 0;
    switch (k % 4) {
      case 0:
        value = std::bit_cast<double>(random());
        break;
      case 1:
        value = std::pow(10.0, magnitude(random)) * (random() % 2 == 0 ? 1 : -1);
        break;
      case 2:  // a decimal ending in 5 one place after the precision
        value =
            (static_cast<double>(random() % 100000000) * 10 + 5) / std::pow(10.0, precision + 1);
        break;
      default:  // n / 2**s, exact, often a half at the precision
        value =
            std::ldexp(static_cast<double>(random() % 10000000), -static_cast<int>(random() % 30));
        break;
    }
    const std::string expected = printed(value, precision);
    const std::string got = fixed(value, precision);
    if (got != expected) ++mismatches;
    EXPECT_EQ(got, expected) << exact(value) << " ." << precision;
  }
}

TEST(FixedFormat, RefusesWhatItCannotWrite) {
  char text[8];
  EXPECT_EQ(format_fixed(text, sizeof text, 12345.678, 3), 0u);  // 9 chars needed
  EXPECT_EQ(format_fixed(text, sizeof text, 1e300, 0), 0u);
  EXPECT_EQ(format_fixed(text, sizeof text, 1.5, -1), 0u);
  ASSERT_EQ(format_fixed(text, sizeof text, 1234.567, 3), 8u);  // exactly fits
  EXPECT_EQ(std::string(text, 8), "1234.567");
}

}  // namespace
}  // namespace tarnstock
