/*
 * Sets up a flow record and answers where each direction stands in its schedule. The write and
 * read queries pass their own times and duration to one shared rule, and the done checks add the
 * finished flag and the zero duration to its answer.
 */
#include "daemon/test_flow.h"

#include <cstdarg>

#include "common/text_format.h"

namespace tarnstock {

namespace {

constexpr size_t max_error_length = 999;

}  // namespace

void flow_init(test_flow& flow, endpoint_role kind) {
  flow = test_flow{};
  flow.endpoint = kind;
  flow.state = kind == endpoint_source ? state_source : state_listening;
}

void set_flow_error(test_flow& flow, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  flow.error = format_bounded_v(max_error_length, format, arguments);
  va_end(arguments);
}

direction_state direction_state_at(const timestamp& start, const timestamp& stop, double duration,
                                   const timestamp& now) {
  if (time_later(start, now)) return direction_delayed;
  // A stop time equal to now already counts as over, and a negative duration makes the stop time
  // irrelevant.
  if (duration < 0 || time_later(stop, now)) return direction_active;
  return direction_over;
}

direction_state flow_write_state(const test_flow& flow, const timestamp& now) {
  return direction_state_at(flow.write_start, flow.write_stop, flow.settings.write_duration, now);
}

direction_state flow_read_state(const test_flow& flow, const timestamp& now) {
  return direction_state_at(flow.read_start, flow.read_stop, flow.settings.read_duration, now);
}

bool flow_write_done(const test_flow& flow, const timestamp& now) {
  // The zero duration is tested apart from the schedule, because a direction whose start is still
  // ahead would otherwise be delayed, not done.
  return flow.write_finished || flow.settings.write_duration == 0 ||
         flow_write_state(flow, now) == direction_over;
}

bool flow_read_done(const test_flow& flow, const timestamp& now) {
  return flow.read_finished || flow.settings.read_duration == 0 ||
         flow_read_state(flow, now) == direction_over;
}

}  // namespace tarnstock
