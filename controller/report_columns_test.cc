/*
 * Checks the start state of the interval table and what adjusting it to the daemons changes,
 * against values written out here rather than taken from the layout table. The first test compares
 * selected columns with literal texts right after report_table_init. The second fills a daemon
 * list for each case, adjusts the table and walks the id lists below: two for visibility, one for
 * units. The visibility lists are disjoint and together cover columns 16 to 32, while the unit
 * list draws from both.
 */
#include "controller/report_columns.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/report_columns_testing.h"
#include "controller/run_settings.h"

namespace tarnstock {
namespace {

// The last two ids follow the snapshot columns, so they come from report_columns.h and not from
// the testing header.
constexpr int32_t linux_only[] = {column_unacked,    column_sacked,       column_lost,
                                  column_retrans,    column_retransmits,  column_fackets,
                                  column_reordering, column_backoff,      column_ca_state,
                                  column_pmtu,       column_total_retrans};
constexpr int32_t linux_or_freebsd[] = {column_cwnd,   column_ssthresh, column_rtt,
                                        column_rttvar, column_rto,      column_mss};
// These are columns 16 to 25. The RTT and MSS columns are left out because their units must
// survive the adjustment.
constexpr int32_t stack_values[] = {
    column_cwnd,    column_ssthresh,    column_unacked, column_sacked,     column_lost,
    column_retrans, column_retransmits, column_fackets, column_reordering, column_backoff};

// With the automatic unit, only the first system decides between segments and bytes, while a Linux
// daemon anywhere in the list shows the Linux columns. FreeBSD followed by Linux therefore expects
// all listed columns visible and yet byte units.
struct adjustment_case {
  const char* text;
  std::vector<const char*> systems;  // os_name of each daemon, in list order
  int stack_unit;
  bool linux_columns_shown;
  bool linux_or_freebsd_columns_shown;
  bool byte_units;
};

// Every column keeps its place, header, unit and start visibility, the
// kernel's among them, whose texts come from the report layout's table.
TEST(ReportTable, ColumnsStartWithTheirPlacesAndTexts) {
  struct column_case {
    int32_t id;
    const char* header;
    const char* unit;
    bool visible;
  };
  constexpr column_case cases[] = {
      {column_flow, "# ID", "#   ", true},
      {column_throughput, "through", "[Mbit/s]", true},
      {column_requests, "requ", "[#]", false},
      {column_delay_max, "max DLY", "[ms]", false},
      {column_cwnd, "cwnd", "[#]", true},
      {column_ssthresh, "ssth", "[#]", true},
      {column_unacked, "uack", "[#]", true},
      {column_sacked, "sack", "[#]", true},
      {column_lost, "lost", "[#]", true},
      {column_retrans, "retr", "[#]", true},
      {column_retransmits, "tret", "[#]", true},
      {column_fackets, "fack", "[#]", true},
      {column_reordering, "reor", "[#]", true},
      {column_backoff, "bkof", "[#]", true},
      {column_rtt, "rtt", "[ms]", true},
      {column_rttvar, "rttvar", "[ms]", true},
      {column_rto, "rto", "[ms]", true},
      {column_ca_state, "ca state", "", true},
      {column_mss, "smss", "[B]", true},
      {column_pmtu, "pmtu", "[B]", true},
      {column_total_retrans, "tot retr", "[#]", true},
  };
  report_table table;
  report_table_init(table);
  // 16 columns before the kernel's, 15 snapshot values (ids 16 to 30), pmtu and tot retr make 33.
  // A new snapshot field would make it 34 and stop the test here, before the ids are used as
  // indexes.
  ASSERT_EQ(report_column_count, 33);
  for (const column_case& c : cases) {
    const report_column& column = table.columns[static_cast<size_t>(c.id)];
    EXPECT_EQ(column.column_number, c.id) << c.header;
    // header is a plain C string, so its text needs STREQ; unit is a std::string, which EXPECT_EQ
    // compares by content.
    EXPECT_STREQ(column.header, c.header) << c.id;
    EXPECT_EQ(column.unit, c.unit) << c.header;
    EXPECT_EQ(column.visible, c.visible) << c.header;
  }
}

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
    // The adjustment writes into the table, so a reused one would carry the columns hidden for
    // Darwin into the next Linux case.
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
      // Units are checked on hidden columns too: Darwin alone shows none of these, yet they must
      // read " [B]". The leading space is part of the expected text.
      EXPECT_EQ(table.columns[id].unit, c.byte_units ? " [B]" : "[#]")
          << c.text << ", column " << id;
    }
    // Nothing else changes.
    EXPECT_TRUE(table.columns[column_throughput].visible) << c.text;
    EXPECT_EQ(table.columns[column_rtt].unit, "[ms]") << c.text;
    // The MSS keeps its own "[B]", without the leading space of unit_bytes, whatever stack_unit
    // says.
    EXPECT_EQ(table.columns[column_mss].unit, "[B]") << c.text;
  }
}

}  // namespace
}  // namespace tarnstock
