// The controller's option table as the option parser reads it: every option
// with its long name, argument kind, class and mutual-exclusion groups. The
// class tells the command-line reader who handles an occurrence.
//
// Thread safety: constant data.
#pragma once

#include <cstdint>

#include "common/option_parser.h"

namespace tarnstock {

// option_entry::option_class of the controller's options.
enum controller_option_class : int32_t {
  option_class_general = 0,        // handled once, for the whole run
  option_class_flow_selector = 1,  // -F: chooses the flows the next options reach
  option_class_flow = 2,           // applies to the selected flows
  option_class_flow_endpoint = 3,  // applies to the selected flows at the endpoints named
};

// The codes of the long options that have no short form.
constexpr int32_t option_code_log_file = 128;  // --log-file
constexpr int32_t option_code_json = 129;      // --json

// The table, in its fixed order, closed by the terminating entry.
const option_entry* controller_option_table();

}  // namespace tarnstock
