// The whole run of tarnstock-stop: read the command line, then for every
// address in order announce it on standard output and tell the daemon there
// to stop all its flows, through the one XML-RPC client (common/rpc_client.h),
// each call within 10 s. A bad address or a failed call is reported and the
// next address is still tried; so is a call given up on the first SIGINT.
//
// Thread safety: runs once, on the main thread.
#pragma once

namespace tarnstock {

// Runs the tool on argv and returns its exit status: 0 once every address
// was tried, whatever each outcome, and after -h or -v; 1 after a
// command-line error. Fatal errors and a second SIGINT end the process with
// status 1.
// program_name must be set.
int stop_tool_run(int argc, const char* const* argv);

}  // namespace tarnstock
