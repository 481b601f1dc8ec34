// The stop tool's one XML-RPC call: stop_flow with flow_id -1 ("all flows")
// at a daemon's URL, through the tool's one client (common/rpc_client.h).
//
// A call is bounded in time: a daemon that is stopped, hung or black-holed
// would otherwise hold the tool (and every address after it) for minutes or
// for ever. Within that limit the first SIGINT gives the call up at once
// (stop_sigint.h).
//
// Thread safety: single-threaded use only.
#pragma once

#include "common/rpc_client.h"

namespace tarnstock {

// Milliseconds one call may take before it is given up. A healthy daemon
// answers within milliseconds (its worker handles a request within one
// 10 ms cycle); the limit only has to end waits on daemons that will never
// answer.
constexpr long daemon_call_time_limit_ms = 10000;

// The environment variable that replaces daemon_call_time_limit_ms, so that
// the tool's own tests need not wait 10 s for each silent peer: a whole
// number of milliseconds from 1 to daemon_call_time_limit_ms. Not meant for
// users, and not in the help.
constexpr const char* daemon_call_time_limit_variable = "TARNSTOCK_STOP_CALL_TIMEOUT";

// The limit of each call in milliseconds: the value of
// daemon_call_time_limit_variable where it is set and valid, else
// daemon_call_time_limit_ms.
long daemon_call_time_limit_from_environment();

// Calls stop_flow with flow_id -1 at url through client, within time_limit_ms
// and abandoned once call_abandon_requested is set, which it clears when the
// call is over. The outcome's result, if any, is released unread by the
// caller's outcome.
rpc_outcome daemon_call_stop_all(rpc_client& client, const char* url, long time_limit_ms);

}  // namespace tarnstock
