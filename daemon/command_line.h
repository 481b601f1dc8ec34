// The daemon's command line: its option table, help text and the reading of
// every option into the daemon settings, and the start-up checks of the dump
// directory and the CPU number. Each operation prints its own messages and
// ends the process on an error (status 1) or after -h and -v (status 0).
//
// Thread safety: start-up only, on the main thread.
#pragma once

#include "common/option_parser.h"
#include "daemon/daemon_settings.h"

namespace tarnstock {

// Parses argv into out. The parser keeps the occurrences; the caller owns it.
void daemon_read_command_line(int argc, char** argv, option_parser& parser, daemon_settings& out);

// Resolves the dump directory (the working directory unless -w was given) and
// checks that it is a directory the process may write to and search. A
// failure ends start-up when -w was given and is only a warning otherwise.
void daemon_check_dump_directory(daemon_settings& out);

// The number of worker threads: -t when given, else 1 with -c (every thread
// runs on that one processor), else the online processors, at most
// default_worker_limit.
int32_t daemon_worker_count(const daemon_settings& in);

// Refuses a negative CPU number and one above the number of online
// processors.
void daemon_check_cpu_number(const daemon_settings& in);

}  // namespace tarnstock
