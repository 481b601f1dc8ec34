// The interval table's adjustment to the daemons of a test: kernel columns
// that no daemon's system fills are hidden (most TCP state comes only from
// Linux, the congestion window, threshold, RTT estimates and MSS also from
// FreeBSD), and the TCP stack values get the unit " [B]" when they count
// bytes rather than segments: when -s byte says so, or, left automatic,
// when the first daemon does not run Linux.
//
// Thread safety: the controller is single-threaded.
#pragma once

#include "controller/control_registry.h"
#include "controller/report_columns.h"

namespace tarnstock {

// Adjusts visibility and units of table to the systems in daemons;
// stack_unit is a stack_unit_kind.
void report_table_adjust_to_daemons(report_table& table, const daemon_list& daemons,
                                    int stack_unit);

}  // namespace tarnstock
