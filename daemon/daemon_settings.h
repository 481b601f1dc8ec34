// The daemon-wide settings taken from the command line and the start-up
// checks. They are written once, on the main thread, before any other thread
// exists, and only read afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "daemon/allowed_networks.h"
#include "daemon/block_memory.h"

namespace tarnstock {

struct daemon_settings {
  std::string bind_address;           // XML-RPC server bind address (-b); "" = all local addresses
  unsigned port = 5999;               // XML-RPC port (-p)
  int32_t cpu = 0;                    // CPU to bind the daemon to (-c); first CPU is 0
  std::string dump_directory;         // capture file directory (-w); ends in "/" once checked
  bool foreground = false;            // -d: don't detach, log to standard error
  bool realtime = false;              // -r: the workers at real-time priority
  int32_t worker_threads = 0;         // -t: number of worker threads; 0 = not given
  bool cpu_given = false;             // -c was used
  bool dump_directory_given = false;  // -w was used
  allowed_networks allowed;           // -a: who may call; empty = everyone
  int64_t memory_limit = default_memory_limit;  // bytes of all block buffers together (-m)
};

// The configuration of this daemon process, as its command line set it.
// Named apart from a flow's settings (test_flow::settings, the add_flow_
// calls' flow_params), which every part of the daemon also handles.
extern daemon_settings daemon_config;

}  // namespace tarnstock
