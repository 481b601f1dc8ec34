#include "controller/report_columns.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/report_columns_testing.h"
#include "controller/run_settings.h"

namespace tarnstock {
namespace {

constexpr int32_t linux_only[] = {
    column_unacked,     column_sacked,  column_lost,       column_retrans,
    column_retransmits, column_fackets, column_reordering, column_backoff,
    column_ca_state,    column_pmtu,    column_total_retrans};
constexpr int32_t linux_or_freebsd[] = {column_cwnd,   column_ssthresh, column_rtt,
                                        column_rttvar, column_rto,      column_mss};
constexpr int32_t stack_values[] = {
    column_cwnd,    column_ssthresh,    column_unacked, column_sacked,     column_lost,
    column_retrans, column_retransmits, column_fackets, column_reordering, column_backoff};

struct adjustment_case {
  const char* text;
  std::vector<const char*> systems;  // os_name of each daemon, in list order
  int stack_unit;
  bool linux_columns_shown;
  bool linux_or_freebsd_columns_shown;
  bool byte_units;
};

TEST(ReportTableAdjust, FollowsTheDaemonsSystems) {
  const adjustment_case cases[] = {
      {"Linux only", {"Linux"}, stack_unit_automatic, true, true, false},
      {"Linux after FreeBSD", {"FreeBSD", "Linux"}, stack_unit_automatic, true, true, true},
      {"FreeBSD only", {"FreeBSD"}, stack_unit_automatic, false, true, true},
      {"Darwin only", {"Darwin"}, stack_unit_automatic, false, false, true},
      {"Linux, forced bytes", {"Linux"}, stack_unit_byte, true, true, true},
      {"Darwin, forced segments", {"Darwin"}, stack_unit_segment, false, false, false},
  };
  for (const adjustment_case& c : cases) {
    report_table table;
    report_table_init(table);
    daemon_list daemons;
    for (const char* system : c.systems) {
      daemons.daemons.push_back(std::make_unique<daemon_record>());
      daemons.daemons.back()->os_name = system;
    }
    report_table_adjust_to_daemons(table, daemons, c.stack_unit);

    for (const int32_t id : linux_only) {
      EXPECT_EQ(table.columns[id].visible, c.linux_columns_shown) << c.text << ", column " << id;
    }
    for (const int32_t id : linux_or_freebsd) {
      EXPECT_EQ(table.columns[id].visible, c.linux_or_freebsd_columns_shown)
          << c.text << ", column " << id;
    }
    for (const int32_t id : stack_values) {
      EXPECT_EQ(table.columns[id].unit, c.byte_units ? " [B]" : "[#]")
          << c.text << ", column " << id;
    }
    // Nothing else changes.
    EXPECT_TRUE(table.columns[column_throughput].visible) << c.text;
    EXPECT_EQ(table.columns[column_rtt].unit, "[ms]") << c.text;
    EXPECT_EQ(table.columns[column_mss].unit, "[B]") << c.text;
  }
}

}  // namespace
}  // namespace tarnstock
