#include "controller/column_adjustment.h"

#include <algorithm>
#include <array>

#include "controller/run_settings.h"

namespace tarnstock {

namespace {

// Filled by Linux only.
constexpr std::array<int32_t, 11> linux_columns = {
    column_unacked,     column_sacked,  column_lost,       column_retrans,
    column_retransmits, column_fackets, column_reordering, column_backoff,
    column_ca_state,    column_pmtu,    column_total_retrans};
// Filled by Linux and FreeBSD.
constexpr std::array<int32_t, 6> linux_freebsd_columns = {
    column_cwnd, column_ssthresh, column_rtt, column_rttvar, column_rto, column_mss};
// TCP stack values counted in segments or bytes.
constexpr std::array<int32_t, 10> stack_columns = {
    column_cwnd,    column_ssthresh,    column_unacked, column_sacked,     column_lost,
    column_retrans, column_retransmits, column_fackets, column_reordering, column_backoff};

bool any_daemon_runs(const daemon_list& daemons, const char* os_name) {
  return std::any_of(daemons.daemons.begin(), daemons.daemons.end(),
                     [os_name](const auto& daemon) { return daemon->os_name == os_name; });
}

}  // namespace

void report_table_adjust_to_daemons(report_table& table, const daemon_list& daemons,
                                    int stack_unit) {
  if (!any_daemon_runs(daemons, "Linux")) {
    set_columns_visible(table, false, linux_columns);
    if (!any_daemon_runs(daemons, "FreeBSD")) {
      set_columns_visible(table, false, linux_freebsd_columns);
    }
  }
  const bool first_runs_linux =
      !daemons.daemons.empty() && daemons.daemons.front()->os_name == "Linux";
  if (stack_unit == stack_unit_byte || (stack_unit == stack_unit_automatic && !first_runs_linux)) {
    for (const int32_t id : stack_columns) change_column_unit(table, id, unit_bytes);
  }
}

}  // namespace tarnstock
