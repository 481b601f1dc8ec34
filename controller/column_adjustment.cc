#include "controller/column_adjustment.h"

#include <algorithm>
#include <array>

#include "controller/run_settings.h"

namespace tarnstock {

namespace {

// Hides the columns of the kernel snapshot values that source fills.
void hide_kernel_columns(report_table& table, tcp_value_source source) {
  for (const tcp_field& field : tcp_snapshot_fields) {
    if (field.source == source)
      table.columns[static_cast<size_t>(tcp_column(field))].visible = false;
  }
}

bool any_daemon_runs(const daemon_list& daemons, const char* os_name) {
  return std::any_of(daemons.daemons.begin(), daemons.daemons.end(),
                     [os_name](const auto& daemon) { return daemon->os_name == os_name; });
}

}  // namespace

void report_table_adjust_to_daemons(report_table& table, const daemon_list& daemons,
                                    int stack_unit) {
  if (!any_daemon_runs(daemons, "Linux")) {
    // Filled by Linux only, besides the snapshot values so marked.
    constexpr std::array<int32_t, 2> linux_columns = {column_pmtu, column_total_retrans};
    hide_kernel_columns(table, tcp_from_linux_only);
    set_columns_visible(table, false, linux_columns);
    if (!any_daemon_runs(daemons, "FreeBSD")) hide_kernel_columns(table, tcp_from_linux_freebsd);
  }
  const bool first_runs_linux =
      !daemons.daemons.empty() && daemons.daemons.front()->os_name == "Linux";
  if (stack_unit == stack_unit_byte || (stack_unit == stack_unit_automatic && !first_runs_linux)) {
    // The TCP stack values counted in segments or bytes.
    for (const tcp_field& field : tcp_snapshot_fields) {
      if (field.shown == tcp_shown_count) change_column_unit(table, tcp_column(field), unit_bytes);
    }
  }
}

}  // namespace tarnstock
