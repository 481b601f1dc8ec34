/*
 * Packs a stop or a formatted failure into an option_outcome, whose action alone later decides the
 * exit status.
 */
#include "controller/option_outcome.h"

#include <cstdarg>

#include "common/text_format.h"

namespace tarnstock {

option_outcome option_stop(option_action action) { return option_outcome{action, {}, false}; }

option_outcome option_failure(bool usage_hint, const char* format, ...) {
  option_outcome outcome{action_fail, {}, usage_hint};
  va_list arguments;
  va_start(arguments, format);
  append_format_v(outcome.message, format, arguments);
  va_end(arguments);
  return outcome;
}

int option_outcome_exit_status(const option_outcome& outcome) {
  switch (outcome.action) {
    case action_continue:
      return -1;
    case action_fail:
      return 1;
    // The four print actions end here, as would any new action that gets no case of its own.
    default:
      return 0;
  }
}

}  // namespace tarnstock
