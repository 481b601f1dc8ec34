// Everything the controller keeps for one run: the run settings, the flow
// table, the registry of RPC endpoints, the daemon list and the interval
// table's columns. The program holds one instance for its whole life; the
// command line fills it, the run reads and updates it. The instance is large
// (the flow table has 2048 slots), so it is allocated on the heap.
//
// Thread safety: the controller is single-threaded.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

#include "controller/control_registry.h"
#include "controller/flow_table.h"
#include "controller/report_columns.h"
#include "controller/run_settings.h"

namespace tarnstock {

struct controller_state {
  run_settings settings;
  flow_table flows;
  control_registry registry;
  daemon_list daemons;
  report_table columns;
  uint32_t unmatched_reports = 0;  // reports that matched no flow of the test, ignored
  // For each endpoint role, the first flow of each remote flow id; built
  // once the flows are prepared (report_flow_index_build), empty before.
  std::array<std::unordered_map<int32_t, int>, 2> flow_by_remote_id;
  bool flow_index_built = false;
  std::set<std::string> unanswered_urls;  // URLs that let a stop-phase call run out of time;
                                          // not called again in this run
};

// The start of a run: default settings, every flow slot at its defaults
// (random seeds 0), empty registry and daemon list, the columns at their
// start state.
void controller_state_set_defaults(controller_state& state);

// Gives every flow slot, in order, its random seed from /dev/urandom.
// Returns 0, or the system error number of the first failed read.
int controller_state_read_seeds(controller_state& state);

}  // namespace tarnstock
