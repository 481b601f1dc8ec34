// The dump prefix of the latest add_flow_ call: the start of the names of
// the capture files that follow, whichever call's capture they belong to.
//
// Thread safety: any thread. The prefix has a lock of its own, which each
// call takes and no other, so either may be called while another thread
// holds any lock (a capture thread reads the prefix while its starter
// waits for it).
#pragma once

#include <string>

namespace tarnstock {

// Makes prefix the dump prefix.
void dump_prefix_replace(const std::string& prefix);

// A copy of the dump prefix; "" before the first add_flow_ call.
std::string dump_prefix_copy();

}  // namespace tarnstock
