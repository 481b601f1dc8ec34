/*
 * Checks default-constructed records against literal start values and size limits, so that
 * changing an initialiser or only one of a paired size and length fails here.
 */
#include "common/records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tarnstock {
namespace {

// Readers recognise a period without samples by these exact start values,
// which the protocol carries as doubles.
TEST(Records, ReportStartsWithSinglePrecisionExtremes) {
  const report_record report;
  for (double minimum : {report.iat_min, report.delay_min, report.rtt_min}) {
    // Widening FLT_MAX to double is exact, so equality needs no tolerance; starting from DBL_MAX
    // would fail.
    EXPECT_EQ(minimum, 3.4028234663852886e+38);
  }
  for (double maximum : {report.iat_max, report.delay_max, report.rtt_max}) {
    EXPECT_EQ(maximum, 1.1754943508222875e-38);
  }
  EXPECT_EQ(report.iat_sum + report.delay_sum + report.rtt_sum, 0.0);
}

TEST(Records, TextFieldsHoldTheirLimitsWithTerminator) {
  flow_params params;
  source_target target;
  // The 2 is the terminator and one spare byte: 998 + 2 = 1000 here, 254 + 2 = 256 for the
  // destination.
  EXPECT_EQ(sizeof params.bind_address, max_bind_address_length + 2);
  EXPECT_EQ(sizeof params.cc_alg, 16u);
  EXPECT_EQ(sizeof target.destination_address, max_destination_address_length + 2);
  EXPECT_EQ(std::strlen(params.bind_address), 0u);
  EXPECT_EQ(params.num_extra_socket_options, 0);
  EXPECT_EQ(params.request_size.distribution, distribution_constant);
}

}  // namespace
}  // namespace tarnstock
