/*
 * Holds the controller's options as one constant table, handed out as a bare pointer. Each row
 * gives an option's code, its long name if it has one, whether it takes an argument, the class
 * that says what it applies to, and its exclusion groups. Two options exclude each other when
 * their group lists share a number.
 */
#include "controller/option_table.h"

namespace tarnstock {

namespace {

// -G excludes -A (group 1), -R (group 2) and -S (group 3) at one endpoint.
constexpr int32_t groups_a[] = {1, 0};
constexpr int32_t groups_r[] = {2, 0};
constexpr int32_t groups_s[] = {3, 0};
// Holding all three numbers makes -G clash with -A, -R and -S, while those three share none and
// can be combined with one another. The 0 ends a list, so it cannot be a group number.
constexpr int32_t groups_g[] = {1, 2, 3, 0};

constexpr int32_t general = option_class_general;
constexpr int32_t selector = option_class_flow_selector;
constexpr int32_t flow = option_class_flow;
constexpr int32_t endpoint = option_class_flow_endpoint;

// A null name marks an option with a short form only, and null groups one that excludes nothing.
// The JSON and log file options have no short letter, so named codes stand in that column.
const option_entry options[] = {
    {'c', "show-colon", argument_required, general, nullptr},
    {'e', "dump-prefix", argument_required, general, nullptr},
    {'h', "help", argument_optional, general, nullptr},
    {'i', "report-interval", argument_required, general, nullptr},
    {option_code_json, "json", argument_required, general, nullptr},
    {option_code_log_file, "log-file", argument_optional, general, nullptr},
    {'m', nullptr, argument_none, general, nullptr},
    {'n', "flows", argument_required, general, nullptr},
    {'o', nullptr, argument_none, general, nullptr},
    {'p', nullptr, argument_none, general, nullptr},
    {'q', "quiet", argument_none, general, nullptr},
    {'s', "tcp-stack", argument_required, general, nullptr},
    {'v', "version", argument_none, general, nullptr},
    {'w', nullptr, argument_none, general, nullptr},
    {'A', nullptr, argument_required, endpoint, groups_a},
    {'B', nullptr, argument_required, endpoint, nullptr},
    // -C takes the endpoint selector its usage line shows ("-C x").
    {'C', nullptr, argument_required, endpoint, nullptr},
    {'D', nullptr, argument_required, endpoint, nullptr},
    {'E', nullptr, argument_none, flow, nullptr},
    {'F', nullptr, argument_required, selector, nullptr},
    {'G', nullptr, argument_required, endpoint, groups_g},
    {'H', nullptr, argument_required, endpoint, nullptr},
    {'I', nullptr, argument_none, flow, nullptr},
    {'J', nullptr, argument_required, flow, nullptr},
    {'L', nullptr, argument_none, flow, nullptr},
    {'M', nullptr, argument_required, endpoint, nullptr},
    {'N', nullptr, argument_none, flow, nullptr},
    {'O', nullptr, argument_required, endpoint, nullptr},
    {'P', nullptr, argument_required, endpoint, nullptr},
    {'Q', nullptr, argument_none, flow, nullptr},
    {'R', nullptr, argument_required, endpoint, groups_r},
    {'S', nullptr, argument_required, endpoint, groups_s},
    {'T', nullptr, argument_required, endpoint, nullptr},
    {'U', nullptr, argument_required, endpoint, nullptr},
    {'W', nullptr, argument_required, endpoint, nullptr},
    {'Y', nullptr, argument_required, endpoint, nullptr},
    {0, nullptr, argument_none, general, nullptr},
};

}  // namespace

// No length goes with the pointer: a reader has to stop at the row with code 0, so new rows belong
// above it.
const option_entry* controller_option_table() { return options; }

}  // namespace tarnstock
