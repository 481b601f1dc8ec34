#include "daemon/traffic.h"

#include <fcntl.h>
#include <gsl/gsl_randist.h>
#include <unistd.h>

#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>

#include "common/diagnostics.h"
#include "common/unique_fd.h"

namespace tarnstock {

namespace {

// A request size outside 40 to maximum_block_size is drawn again, up to this
// many draws in all; then the nearer bound is taken.
constexpr int request_size_draws = 10;

// Reads a 64-bit seed from the system's random device; a device that cannot
// be read is fatal.
unsigned long random_device_seed() {
  uint64_t seed = 0;
  const unique_fd device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!device.valid()) print_fatal(errno, "read /dev/urandom failed");
  const ssize_t got = ::read(device.get(), &seed, sizeof seed);
  if (got != static_cast<ssize_t>(sizeof seed)) {
    // A short read sets no errno; report it as an I/O error rather than
    // with the text of whatever errno held before.
    print_fatal(got < 0 ? errno : EIO, "read /dev/urandom failed");
  }
  return static_cast<unsigned long>(seed);
}

// Rounds a drawn value to the nearest integer, halves away from zero, and
// stores it as a signed 32-bit size. Distributions are unbounded, and
// converting a double outside the int32 range is undefined, so the value is
// clamped to that range first; NaN becomes 0, which both samplers treat as a
// value to leave (redrawn, or no response).
int32_t size_from_draw(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lowest = std::numeric_limits<int32_t>::min();
  constexpr double highest = std::numeric_limits<int32_t>::max();
  const double clamped = value < lowest ? lowest : (value > highest ? highest : value);
  return static_cast<int32_t>(std::llround(clamped));
}

}  // namespace

unique_rng rng_make() {
  // Reads GSL_RNG_TYPE and GSL_RNG_SEED into gsl_rng_default (and the
  // library's default seed, which rng_setup replaces). The library keeps
  // them in globals, and flows may be added on several workers at once: one
  // at a time here.
  static std::mutex environment_lock;
  const std::lock_guard<std::mutex> hold(environment_lock);
  gsl_rng_env_setup();
  return unique_rng(gsl_rng_alloc(gsl_rng_default));
}

void rng_setup(test_flow& flow, int32_t seed) {
  // The worker thread's floating-point environment is its own; a rounding
  // mode left changed by other code would bias every transformation of a
  // uniform variate below.
  std::fesetround(FE_TONEAREST);
  if (!flow.rng) flow.rng = rng_make();
  // gsl_rng_alloc reports a failed allocation through the library's error
  // handler, which aborts by default; with the handler off it returns null,
  // and draw then falls back to the first parameter.
  if (!flow.rng) return;
  const unsigned long value =
      seed != 0 ? static_cast<unsigned long>(static_cast<uint32_t>(seed)) : random_device_seed();
  gsl_rng_set(flow.rng.get(), value);
}

double draw(test_flow& flow, const traffic_spec& spec) {
  const double p1 = spec.param_one;
  const double p2 = spec.param_two;
  gsl_rng* const rng = flow.rng.get();
  // A flow without a generator (never started) has nothing to draw from;
  // its values are those of a constant spec.
  if (rng == nullptr) return p1;
  switch (spec.distribution) {
    case distribution_normal:
      return p1 + gsl_ran_gaussian(rng, p2);
    case distribution_weibull:
      return gsl_ran_weibull(rng, p1, p2);  // scale p1, exponent p2
    case distribution_uniform:
      return gsl_ran_flat(rng, p1, p2);
    case distribution_exponential:
      return gsl_ran_exponential(rng, p1);  // mean p1
    case distribution_pareto:
      return gsl_ran_pareto(rng, p1, p2);  // exponent p1, scale p2
    case distribution_lognormal:
      return gsl_ran_lognormal(rng, p1, p2);  // location p1, shape p2 of the logarithm
    default:
      return p1;
  }
}

int32_t next_request_size(test_flow& flow) {
  const int32_t maximum = flow.settings.maximum_block_size;
  int32_t size = 0;
  for (int draws = 0;; ++draws) {
    if (size >= minimum_block_size && size <= maximum) return size;
    if (draws == request_size_draws) {
      return size < minimum_block_size ? minimum_block_size : maximum;
    }
    size = size_from_draw(draw(flow, flow.settings.request_size));
  }
}

int32_t next_response_size(test_flow& flow) {
  const int32_t drawn = size_from_draw(draw(flow, flow.settings.response_size));
  int32_t size = drawn;
  if (drawn != 0 && drawn <= minimum_block_size) size = minimum_block_size;
  if (size >= flow.settings.maximum_block_size) size = flow.settings.maximum_block_size;
  return size;
}

double next_gap(test_flow& flow) {
  if (flow.settings.write_rate != 0) {
    return static_cast<double>(flow.settings.maximum_block_size) /
           static_cast<double>(flow.settings.write_rate);
  }
  return draw(flow, flow.settings.gap);
}

}  // namespace tarnstock
