/*
 * Turns the text of one -G or -R value into settings of one flow endpoint. Each option reads its
 * text with strtod and single letters, checks every part, and writes to the flow after the last
 * check, so a refused value leaves the flow as it was. For -G the text is first split into items,
 * then judged by its distribution letter, then stored by its parameter letter. For -R the number
 * is scaled by unit and type to bytes per second before its range is tested.
 */
#include "controller/traffic_options.h"

#include <cmath>
#include <cstdlib>

namespace tarnstock {

namespace {

// What "P:D:#1:#2" held: the parameter and distribution letters, up to
// three numbers, and how many items were read in all, counted the way
// sscanf counts "%c:%c:%lf:%lf:%lf".
struct traffic_text {
  char parameter = 0;
  char distribution = 0;
  double numbers[3] = {0, 0, 0};
  int items = 0;
  bool finite = true;  // every number read is finite
};

// Reads from left to right and stops at the first item that does not fit, so items tells the
// caller how far the text went. "q:N:1000:50" gives q, N, 1000 and 50 with items 4; "q:N" stops
// with items 2.
traffic_text traffic_text_scan(const char* text) {
  traffic_text scanned;
  if (*text == '\0') return scanned;
  scanned.parameter = *text++;
  scanned.items = 1;
  // The order of the tests matters: when the text has already ended, the first one returns before
  // the byte behind the terminator is read.
  if (*text++ != ':' || *text == '\0') return scanned;
  scanned.distribution = *text++;
  scanned.items = 2;
  // A third number is read although no distribution uses it, so that it raises items to 5 and the
  // caller can refuse it.
  for (int k = 0; k < 3; ++k) {
    if (*text++ != ':') return scanned;
    char* end = nullptr;
    const double number = std::strtod(text, &end);
    if (end == text) return scanned;
    // strtod also accepts "inf" and "nan" and turns an overflow into infinity. A NaN would pass
    // the tests for non-zero parameters, so it is noted here for the caller to refuse.
    if (!std::isfinite(number)) scanned.finite = false;
    scanned.numbers[k] = number;
    ++scanned.items;
    text = end;
  }
  return scanned;
}

// Checks the parameters of the distribution letter and stores its kind.
option_outcome distribution_check(char letter, double one, double two, int32_t flow_id,
                                  distribution_kind& kind) {
  // An empty outcome means success. The kind is stored before the parameters are tested, so it has
  // a meaning only when the outcome is action_continue.
  switch (letter) {
    case 'C':
      kind = distribution_constant;
      if (one > 0) return {};
      return option_failure(true,
                            "flow %i: option -G: constant distribution needs one positive "
                            "parameters",
                            flow_id);
    case 'N':
      kind = distribution_normal;
      if (one != 0 && two != 0) return {};
      return option_failure(true,
                            "flow %i: option -G: normal distribution needs two non-zero "
                            "parameters",
                            flow_id);
    case 'W':
      kind = distribution_weibull;
      if (one != 0 && two != 0) return {};
      return option_failure(true,
                            "flow %i: option -G: weibull distribution needs two non-zero "
                            "parameters",
                            flow_id);
    case 'U':
      kind = distribution_uniform;
      // Equal bounds are accepted: 500 and 500 pass, while 200 and 100 fail.
      if (one > 0 && two > 0 && one <= two) return {};
      return option_failure(true,
                            "flow %i: option -G: uniform distribution needs two positive "
                            "parameters",
                            flow_id);
    case 'E':
      kind = distribution_exponential;
      if (one > 0) return {};
      return option_failure(true,
                            "flow %i: option -G: exponential distribution needs one positive "
                            "parameter",
                            flow_id);
    case 'P':
      kind = distribution_pareto;
      if (one != 0 && two != 0) return {};
      return option_failure(true,
                            "flow %i: option -G: pareto distribution needs two non-zero "
                            "parameters",
                            flow_id);
    case 'L':
      kind = distribution_lognormal;
      if (one != 0 && two != 0) return {};
      return option_failure(true,
                            "flow %i: option -G: lognormal distribution needs two non-zero "
                            "parameters",
                            flow_id);
    default:
      return option_failure(true, "flow %i: option -G: syntax error: %c is not a distribution",
                            flow_id, letter);
  }
}

// The multiplier of a -R unit letter, none counting as z; 0 for an unknown
// letter.
double rate_unit_factor(char unit) {
  // The units are powers of 1024, not of 1000. No valid unit yields 0, which leaves 0 free to mark
  // an unknown letter.
  switch (unit) {
    case '\0':
    case 'z':
      return 1;
    case 'k':
      return 1024;
    case 'M':
      return 1048576;
    case 'G':
      return 1073741824;
    default:
      return 0;
  }
}

}  // namespace

option_outcome traffic_option_apply(controller_flow& flow, int32_t flow_id, endpoint_role endpoint,
                                    const char* value) {
  const traffic_text scanned = traffic_text_scan(value);
  // A parameter letter, a distribution letter and one or two numbers make 3 or 4 items.
  if (scanned.items < 3 || scanned.items > 4 || !scanned.finite) {
    return option_failure(true, "flow %i: option -G: malformed traffic generation parameters",
                          flow_id);
  }
  const double one = scanned.numbers[0];
  // A second number left out counts as 0, so the distributions that need two parameters refuse it
  // in their own check.
  const double two = scanned.items == 4 ? scanned.numbers[1] : 0;
  distribution_kind kind = distribution_constant;
  if (option_outcome checked = distribution_check(scanned.distribution, one, two, flow_id, kind);
      checked.action != action_continue) {
    return checked;
  }

  // The block buffers must hold every block a constant or uniform
  // distribution can ask for; the value must fit the 32-bit block size.
  double largest = 0;
  if (kind == distribution_constant) largest = one;
  if (kind == distribution_uniform) largest = two;
  // The test comes before the conversion below, because converting a double that int32_t cannot
  // hold is undefined behaviour.
  if (largest >= int32_setting_limit) {
    return option_failure(true,
                          "flow %i: option -G: parameter too large for a block size (at most "
                          "2147483647)",
                          flow_id);
  }

  // From here on nothing can fail.
  flow_params& settings = flow.settings[endpoint];
  const traffic_spec drawn{kind, one, two};
  switch (scanned.parameter) {
    case 'q':
      settings.request_size = drawn;
      break;
    case 'p':
      settings.response_size = drawn;
      break;
    case 'g':
      settings.gap = drawn;
      break;
    default:
      break;  // an unknown parameter stores nothing, but still sizes the buffers
  }
  // Both endpoints are raised, because a block written by one is read by the other, and a reader
  // ignores an announced size above its own maximum_block_size. The value is never lowered: with
  // maxima of 8192 and 1000, a constant 4000 leaves the first and raises the second. Other
  // distributions leave largest at 0 and change neither.
  for (flow_params& either : flow.settings) {
    if (largest > either.maximum_block_size) {
      either.maximum_block_size = static_cast<int32_t>(largest);
    }
  }
  return {};
}

option_outcome rate_option_apply(controller_flow& flow, int32_t flow_id, endpoint_role endpoint,
                                 const char* display_name, const char* value) {
  // An empty value is caught before the number is parsed, so that the message can name the option
  // as display_name gives it.
  if (value[0] == '\0') {
    return option_failure(true, "in flow %i: option %s requires a value for each given endpoint",
                          flow_id, display_name);
  }
  char* end = nullptr;
  // end is left at the first character behind the number, where the unit letter is expected.
  double rate = std::strtod(value, &end);
  // Text after the type letter is refused rather than read as a unit.
  if (end == value || !std::isfinite(rate) || rate < 0 ||
      (end[0] != '\0' && end[1] != '\0' && end[2] != '\0')) {
    return option_failure(true, "flow %i: option -R: malformed rate", flow_id);
  }
  // Zero is refused by name because a write_rate of 0 would lift the limit instead of stopping the
  // flow.
  if (rate == 0) return option_failure(true, "flow %i: option -R: rate of 0", flow_id);
  const char unit = end[0];
  // end[1] may be read only when end[0] is not the terminator.
  const char type = unit != '\0' ? end[1] : '\0';
  const double factor = rate_unit_factor(unit);
  if (factor == 0) {
    return option_failure(true, "flow %i: option -R: illegal unit specifier", flow_id);
  }
  rate *= factor;
  // Bits are brought to bytes: "8Mb" is 8 * 1048576 * 0.125 = 1048576 bytes per second, and "10kB"
  // is 10240. A value without a type letter is refused in the branch below.
  if (type == 'b') {
    rate *= 0.125;
  } else if (type != 'B') {
    return option_failure(true, "flow %i: option -R: illegal type specifier (either 'b' or 'B')",
                          flow_id);
  }
  // The limit applies to the scaled rate, so "2GB", which is 2147483648, is refused while "1.5GB"
  // passes.
  if (rate >= int32_setting_limit) {
    return option_failure(true,
                          "flow %i: option -R: rate too high (at most 2147483647 bytes per "
                          "second)",
                          flow_id);
  }
  // write_rate counts whole bytes per second: below one it would read as 0,
  // which means no limit at all.
  if (rate < 1) {
    return option_failure(true, "flow %i: option -R: rate too low (at least 1 byte per second)",
                          flow_id);
  }
  flow.rate_text[endpoint] = value;
  // The fraction is cut off: "10.5zb" is 1.3125 bytes per second and is stored as 1.
  flow.settings[endpoint].write_rate = static_cast<int32_t>(rate);
  return {};
}

}  // namespace tarnstock
