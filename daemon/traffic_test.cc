#include "daemon/traffic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/captured_output.h"

namespace tarnstock {
namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

test_flow make_flow(int32_t maximum_block_size, int32_t seed = 1) {
  test_flow flow;
  flow_init(flow, endpoint_source);
  flow.settings.maximum_block_size = maximum_block_size;
  rng_setup(flow, seed);
  return flow;
}

traffic_spec constant(double value) { return {distribution_constant, value, 0}; }

TEST(Traffic, RequestSizeStaysWithinBlockLimits) {
  struct request_case {
    const char* text;
    traffic_spec spec;
    int32_t maximum;
    int32_t expected;
  };
  const request_case cases[] = {
      {"constant at the maximum", constant(8192), 8192, 8192},
      {"constant below 40 gives 40", constant(20), 8192, 40},
      {"constant above the maximum gives the maximum", constant(10000), 8192, 8192},
      {"39.5 rounds away from zero to 40", constant(39.5), 8192, 40},
      {"40.5 rounds to 41", constant(40.5), 8192, 41},
      {"negative constant gives 40", constant(-300), 8192, 40},
      {"draw beyond int32 gives the maximum", constant(1e12), 8192, 8192},
      {"draw beyond -int32 gives 40", constant(-1e12), 8192, 40},
      {"infinite draw gives the maximum", constant(infinity), 8192, 8192},
      {"NaN draw gives 40", constant(not_a_number), 8192, 40},
      {"unknown kind is a constant", {42, 1000, 5}, 8192, 1000},
  };
  for (const auto& c : cases) {
    test_flow flow = make_flow(c.maximum);
    flow.settings.request_size = c.spec;
    for (int block = 0; block < 3; ++block)
      EXPECT_EQ(next_request_size(flow), c.expected) << c.text;
  }
}

TEST(Traffic, ResponseSizeIsNoneOrAtLeastMinimumBlock) {
  struct response_case {
    const char* text;
    double value;
    int32_t expected;
  };
  const response_case cases[] = {
      {"0 asks for no response", 0, 0},
      {"0.4 rounds to 0", 0.4, 0},
      {"1 gives 40", 1, 40},
      {"-7 gives 40", -7, 40},
      {"-0.5 rounds to -1, giving 40", -0.5, 40},
      {"41 stays", 41, 41},
      {"1,000,000 gives the maximum", 1000000, 8192},
      {"draw beyond int32 gives the maximum", 1e15, 8192},
      {"draw beyond -int32 gives 40", -1e15, 40},
      {"NaN asks for no response", not_a_number, 0},
  };
  for (const auto& c : cases) {
    test_flow flow = make_flow(8192);
    flow.settings.response_size = constant(c.value);
    EXPECT_EQ(next_response_size(flow), c.expected) << c.text;
  }
}

TEST(Traffic, UniformRequestSizesNeedNoRedraw) {
  test_flow flow = make_flow(8192, 17);
  flow.settings.request_size = {distribution_uniform, 100, 200};
  int32_t smallest = 1000;
  int32_t largest = 0;
  for (int block = 0; block < 2000; ++block) {
    const int32_t size = next_request_size(flow);
    smallest = std::min(smallest, size);
    largest = std::max(largest, size);
  }
  EXPECT_GE(smallest, 100);
  EXPECT_LE(largest, 200);
  EXPECT_LT(smallest, 110);  // really drawn, not a bound
  EXPECT_GT(largest, 190);
}

TEST(Traffic, WriteRateReplacesGapDistribution) {
  test_flow flow = make_flow(10000);
  flow.settings.gap = constant(5);
  EXPECT_DOUBLE_EQ(next_gap(flow), 5);
  flow.settings.gap = constant(-0.25);
  EXPECT_DOUBLE_EQ(next_gap(flow), -0.25);  // gaps are neither rounded nor bounded
  flow.settings.write_rate = 1000000;
  EXPECT_DOUBLE_EQ(next_gap(flow), 0.01);
}

double median_of(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

TEST(Traffic, LognormalKindDrawsLognormalValues) {
  test_flow flow = make_flow(100000, 4711);
  const traffic_spec spec{distribution_lognormal, 5, 0.5};
  std::vector<double> values;
  for (int i = 0; i < 4001; ++i) values.push_back(draw(flow, spec));
  EXPECT_GT(*std::min_element(values.begin(), values.end()), 0);
  // The median of a lognormal variate is exp(p1); p1 plus a Gaussian
  // variate would lie near 5.
  EXPECT_NEAR(median_of(values), std::exp(5.0), 0.05 * std::exp(5.0));

  flow.settings.request_size = {distribution_lognormal, std::log(1000.0), 0.1};
  for (int block = 0; block < 100; ++block) {
    const int32_t size = next_request_size(flow);
    EXPECT_GT(size, 500);
    EXPECT_LT(size, 2000);
  }
}

// Each kind's two parameters mean what the help says: many draws with a
// fixed seed have the mean and standard deviation that the parameters give
// in that order, and the smallest draw lies at the lower bound where the
// kind has one. The parameters are chosen so that swapping them, or taking
// the exponential's mean as a rate, moves the mean far away.
TEST(Traffic, DistributionParametersMeanWhatTheHelpSays) {
  struct distribution_case {
    const char* text;
    traffic_spec spec;
    double mean;
    double deviation;
    double lowest;  // no draw below this, and some close to it; NaN: not checked
  };
  const double lognormal_mean = std::exp(5 + 0.5 * 0.5 / 2);
  const distribution_case cases[] = {
      {"normal: mean #1, standard deviation #2",
       {distribution_normal, 1000, 50},
       1000,
       50,
       not_a_number},
      {"uniform: minimum #1, maximum #2",
       {distribution_uniform, 100, 400},
       250,
       300 / std::sqrt(12.0),
       100},
      {"exponential: mean #1", {distribution_exponential, 300, 0}, 300, 300, 0},
      // Pareto with shape k and scale x: mean k x / (k - 1), variance
      // x^2 k / ((k - 1)^2 (k - 2)); a shape of 5 keeps the fourth moment finite.
      {"pareto: shape #1, scale #2",
       {distribution_pareto, 5, 100},
       125,
       std::sqrt(100.0 * 100 * 5 / (4 * 4 * 3)),
       100},
      // Weibull with scale l and shape 2: mean l G(1.5), variance l^2 (1 - pi / 4).
      {"weibull: scale #1, shape #2",
       {distribution_weibull, 100, 2},
       100 * std::tgamma(1.5),
       100 * std::sqrt(1 - M_PI / 4),
       0},
      // Lognormal: mean exp(zeta + sigma^2 / 2), variance (exp(sigma^2) - 1) mean^2.
      {"lognormal: zeta #1, sigma #2 of the logarithm",
       {distribution_lognormal, 5, 0.5},
       lognormal_mean,
       lognormal_mean * std::sqrt(std::exp(0.25) - 1),
       not_a_number},
  };
  constexpr int draws = 20000;
  for (const auto& c : cases) {
    test_flow flow = make_flow(100000, 99);
    double sum = 0;
    double square_sum = 0;
    double lowest = infinity;
    for (int i = 0; i < draws; ++i) {
      const double value = draw(flow, c.spec);
      sum += value;
      square_sum += value * value;
      lowest = std::min(lowest, value);
    }
    const double mean = sum / draws;
    const double deviation = std::sqrt(square_sum / draws - mean * mean);
    // The standard error of the mean is below 1 % of it for every case; the
    // deviation of the heavier tails varies more from sample to sample.
    EXPECT_NEAR(mean, c.mean, 0.03 * c.mean) << c.text;
    EXPECT_NEAR(deviation, c.deviation, 0.1 * c.deviation) << c.text;
    if (std::isnan(c.lowest)) continue;
    EXPECT_GE(lowest, c.lowest) << c.text;
    EXPECT_LT(lowest, c.lowest + 0.02 * c.mean) << c.text << ": the bound is really reached";
  }
}

TEST(Traffic, SameSeedGivesSameSequence) {
  auto sequence = [](int32_t seed) {
    test_flow flow = make_flow(100000, seed);
    flow.settings.request_size = {distribution_normal, 5000, 2000};
    flow.settings.response_size = {distribution_exponential, 300, 0};
    flow.settings.gap = {distribution_pareto, 2, 0.001};
    std::vector<double> values;
    for (int block = 0; block < 50; ++block) {
      values.push_back(next_request_size(flow));
      values.push_back(next_response_size(flow));
      values.push_back(next_gap(flow));
    }
    return values;
  };
  EXPECT_EQ(sequence(42), sequence(42));
  EXPECT_NE(sequence(42), sequence(43));
  // A negative setting is the seed's bits taken as unsigned, not 0.
  EXPECT_EQ(sequence(-1), sequence(-1));
  // Seed 0: each flow reads its own seed from the random device.
  EXPECT_NE(sequence(0), sequence(0));
}

TEST(Traffic, GeneratorTypeFollowsEnvironment) {
  test_flow flow = make_flow(1000);
  EXPECT_STREQ(gsl_rng_name(flow.rng.get()), "mt19937");
  ASSERT_EQ(setenv("GSL_RNG_TYPE", "taus", 1), 0);
  // the library announces the type it takes
  captured_output(STDERR_FILENO, [&] { flow.rng = rng_make(); });
  unsetenv("GSL_RNG_TYPE");
  EXPECT_STREQ(gsl_rng_name(flow.rng.get()), "taus");
  // Seeding keeps the flow's generator.
  rng_setup(flow, 1);
  EXPECT_STREQ(gsl_rng_name(flow.rng.get()), "taus");
  flow.rng = rng_make();
  EXPECT_STREQ(gsl_rng_name(flow.rng.get()), "mt19937");
}

}  // namespace
}  // namespace tarnstock
