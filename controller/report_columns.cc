/*
 * Builds the starting state of the report columns at compile time and then adjusts a table's
 * visibility and units to the options and the daemons. A column's id is its index both in
 * column_starts and in the table, so the two have to keep the same order. report_table_init copies
 * the starting state into a table and has to run first, because it overwrites whatever the other
 * functions changed.
 */
#include "controller/report_columns.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "controller/run_settings.h"

namespace tarnstock {

namespace {

struct column_start {
  const char* header;
  const char* unit;
  bool visible;
};

// The columns before the kernel's, which follow them in the table.
constexpr column_start leading_columns[column_kernel_first] = {
    {"# ID", "#   ", true},         // 0
    {"begin", "[s]", true},         // 1
    {"end", "[s]", true},           // 2
    {"through", "[Mbit/s]", true},  // 3
    {"transac", "[#/s]", true},     // 4
    {"requ", "[#]", false},         // 5
    {"resp", "[#]", false},         // 6
    {"min RTT", "[ms]", false},     // 7
    {"avg RTT", "[ms]", false},     // 8
    {"max RTT", "[ms]", false},     // 9
    {"min IAT", "[ms]", true},      // 10
    {"avg IAT", "[ms]", true},      // 11
    {"max IAT", "[ms]", true},      // 12
    {"min DLY", "[ms]", false},     // 13
    {"avg DLY", "[ms]", false},     // 14
    {"max DLY", "[ms]", false},     // 15
};
// These two are not among tcp_snapshot_fields, so they are placed by their own ids.
constexpr column_start pmtu_column = {"pmtu", "[B]", true};
constexpr column_start total_retrans_column = {"tot retr", "[#]", true};

// The array starts zeroed, so an id that none of the steps sets would keep a null header and stay
// hidden. A new column therefore needs an entry in one of the sources read here.
constexpr std::array<column_start, report_column_count> table_column_starts() {
  std::array<column_start, report_column_count> starts{};
  for (int32_t id = 0; id < column_kernel_first; ++id) starts[id] = leading_columns[id];
  for (const tcp_field& field : tcp_snapshot_fields) {
    starts[tcp_column(field)] = {field.header, tcp_column_unit(field.shown), true};
  }
  starts[column_pmtu] = pmtu_column;
  starts[column_total_retrans] = total_retrans_column;
  return starts;
}

// Evaluated by the compiler, so a tcp_column result outside the array stops the build.
constexpr std::array<column_start, report_column_count> column_starts = table_column_starts();

// A -c TYPE and the contiguous range of column ids it shows.
struct column_group {
  std::string_view name;
  int32_t first;
  // Inclusive: a group of one column has first equal to last.
  int32_t last;
};

constexpr column_group column_groups[] = {
    {"interval", column_begin, column_end},
    {"through", column_throughput, column_throughput},
    {"transac", column_transactions, column_transactions},
    {"blocks", column_requests, column_responses},
    {"rtt", column_rtt_min, column_rtt_max},
    {"iat", column_iat_min, column_iat_max},
    {"delay", column_delay_min, column_delay_max},
    {"kernel", column_kernel_first, column_total_retrans},
};

// The test for negative ids has to come before the casts to size_t, which would turn -1 into a
// huge index.
bool column_id_valid(int32_t id) { return id >= 0 && id < report_column_count; }

}  // namespace

void report_table_init(report_table& table) {
  for (int32_t id = 0; id < report_column_count; ++id) {
    const column_start& start = column_starts[static_cast<size_t>(id)];
    table.columns[static_cast<size_t>(id)] =
        report_column{id, start.header, start.unit, start.visible, 0, 0};
  }
  table.row_count = 0;
}

// Ids outside the table are skipped silently; the valid ones in the same list still take effect.
void set_columns_visible(report_table& table, bool visible, std::span<const int32_t> ids) {
  for (int32_t id : ids) {
    if (column_id_valid(id)) table.columns[static_cast<size_t>(id)].visible = visible;
  }
}

void change_column_unit(report_table& table, int32_t id, const char* unit) {
  if (column_id_valid(id)) table.columns[static_cast<size_t>(id)].unit = unit;
}

// Only turns columns on: "rtt" shows ids 7, 8 and 9 and leaves the others as they were. The name
// has to match exactly; an unknown one returns false with the table unchanged.
bool report_table_show_group(report_table& table, std::string_view group) {
  for (const column_group& candidate : column_groups) {
    if (candidate.name != group) continue;
    for (int32_t id = candidate.first; id <= candidate.last; ++id) {
      table.columns[static_cast<size_t>(id)].visible = true;
    }
    return true;
  }
  return false;
}

namespace {

// Hides the columns of the kernel snapshot values that source fills.
void hide_kernel_columns(report_table& table, tcp_value_source source) {
  for (const tcp_field& field : tcp_snapshot_fields) {
    if (field.source == source)
      table.columns[static_cast<size_t>(tcp_column(field))].visible = false;
  }
}

// False for an empty daemon list.
bool any_daemon_runs(const daemon_list& daemons, const char* os_name) {
  return std::any_of(daemons.daemons.begin(), daemons.daemons.end(),
                     [os_name](const auto& daemon) { return daemon->os_name == os_name; });
}

}  // namespace

// One Linux daemon is enough to keep every column as it was. With FreeBSD but no Linux, the
// Linux-only values, pmtu and tot retr are hidden; with neither, the values the two systems share
// go as well. Nothing is shown again here, so a group turned on earlier can be hidden by this
// call.
void report_table_adjust_to_daemons(report_table& table, const daemon_list& daemons,
                                    int stack_unit) {
  if (!any_daemon_runs(daemons, "Linux")) {
    // Filled by Linux only, besides the snapshot values so marked.
    constexpr std::array<int32_t, 2> linux_columns = {column_pmtu, column_total_retrans};
    hide_kernel_columns(table, tcp_from_linux_only);
    set_columns_visible(table, false, linux_columns);
    if (!any_daemon_runs(daemons, "FreeBSD")) hide_kernel_columns(table, tcp_from_linux_freebsd);
  }
  // The automatic unit follows the first daemon alone, unlike the visibility above: Linux first
  // and FreeBSD second keeps the starting unit. An empty list counts as not Linux and gives bytes.
  const bool first_runs_linux =
      !daemons.daemons.empty() && daemons.daemons.front()->os_name == "Linux";
  if (stack_unit == stack_unit_byte || (stack_unit == stack_unit_automatic && !first_runs_linux)) {
    // The TCP stack values counted in segments or bytes.
    for (const tcp_field& field : tcp_snapshot_fields) {
      // Changes just the unit label, and only for values shown as counts; other fields keep
      // theirs.
      if (field.shown == tcp_shown_count) change_column_unit(table, tcp_column(field), unit_bytes);
    }
  }
}

}  // namespace tarnstock
