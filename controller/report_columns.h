// The columns of the interval report table: report_column_count columns in
// a fixed order, each with its header and unit texts, whether it is printed,
// and its adaptive width. The kernel's snapshot values have a column each,
// in the order and with the headers of common/report_layout.h. Options
// choose the visible columns (-c, -A, -I) and units (-m) before the run; the
// run adjusts them to the daemons found: kernel columns that no daemon's
// system fills are hidden (most TCP state comes only from Linux, the
// congestion window, threshold, RTT estimates and MSS also from FreeBSD),
// and the TCP stack values get the unit " [B]" when they count bytes rather
// than segments (when -s byte says so, or, left automatic, when the first
// daemon does not run Linux); the row printer adapts the widths while it
// prints.
//
// Thread safety: none of its own; the table is changed on the main thread
// before the run, and by whoever prints a row (report_rows.h) under the
// lock that serialises report dispatch.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/report_layout.h"
#include "controller/control_registry.h"

namespace tarnstock {

// Column ids, equal to their positions in the table.
enum report_column_id : int32_t {
  column_flow = 0,
  column_begin = 1,
  column_end = 2,
  column_throughput = 3,
  column_transactions = 4,
  column_requests = 5,
  column_responses = 6,
  column_rtt_min = 7,
  column_rtt_avg = 8,
  column_rtt_max = 9,
  column_iat_min = 10,
  column_iat_avg = 11,
  column_iat_max = 12,
  column_delay_min = 13,
  column_delay_avg = 14,
  column_delay_max = 15,
  column_kernel_first = 16,  // the snapshot values' columns, by their column places
  column_pmtu = column_kernel_first + static_cast<int32_t>(tcp_snapshot_field_count),
  column_total_retrans,  // the kernel's cumulative count; "n/a" where unknown
};

constexpr int32_t report_column_count = column_total_retrans + 1;

// The column of a kernel snapshot value.
constexpr int32_t tcp_column(const tcp_field& field) { return column_kernel_first + field.column; }

struct report_column {
  int32_t column_number = 0;  // position in the table, from 0
  const char* header = "";    // text in the column header line
  std::string unit;           // text in the column unit line
  bool visible = false;       // whether the column is printed
  uint32_t shrink_count = 0;  // consecutive rows the column was more than one character too wide
  uint64_t width = 0;         // current content width, in characters
};

struct report_table {
  std::array<report_column, report_column_count> columns;
  uint16_t row_count = 0;  // interval rows printed, wrapping after 65535
  std::string row_text;    // the row being printed, kept for its capacity
};

// Unit texts that other code puts in place of a column's own.
constexpr const char* unit_mebibytes_per_second = " [MiB/s]";
constexpr const char* unit_bytes = " [B]";

// Column id lists of the groups that options show.
constexpr std::array<int32_t, 3> rtt_columns = {column_rtt_min, column_rtt_avg, column_rtt_max};
constexpr std::array<int32_t, 3> delay_columns = {column_delay_min, column_delay_avg,
                                                  column_delay_max};

// Sets every column to its start state: headers, units and visibility as the
// program starts, widths, shrink counts and the row count 0.
void report_table_init(report_table& table);

// Sets the visibility of each listed column; ids outside the table are ignored.
void set_columns_visible(report_table& table, bool visible, std::span<const int32_t> ids);

// Replaces the unit text of one column; an id outside the table is ignored.
void change_column_unit(report_table& table, int32_t id, const char* unit);

// Shows the columns of the group that the -c TYPE names: "interval",
// "through", "transac", "blocks", "rtt", "iat", "delay" or "kernel". false,
// changing nothing, for any other name.
bool report_table_show_group(report_table& table, std::string_view group);

// Adjusts visibility and units of table to the systems in daemons, as
// described above; stack_unit is a stack_unit_kind.
void report_table_adjust_to_daemons(report_table& table, const daemon_list& daemons,
                                    int stack_unit);

}  // namespace tarnstock
