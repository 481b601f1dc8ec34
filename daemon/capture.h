// Packet capture of a flow endpoint's test traffic into a capture file in
// the dump directory, in a capture thread of its own. At most one capture
// runs on a daemon at a time. The capture thread records every TCP segment
// of the network device that holds the endpoint's bind_address until the
// endpoint is torn down; its file is closed with everything captured so far,
// also when SIGINT or SIGTERM end the daemon while it runs.
//
// Thread safety: capture_discover_devices runs once at start-up, before the
// worker thread exists; capture_start and capture_stop run on the worker
// thread, which owns every capture_state. A capture thread works on a copy
// of what it needs from its flow. The running capture's file is written and
// flushed under a lock of this module, so that the shut-down hook can flush
// it from the signal thread.
#pragma once

#include <pthread.h>

#include <string>

namespace tarnstock {

struct test_flow;

// The capture thread of one endpoint, none until a capture starts. A
// move-only owner: destroying or overwriting it cancels and joins a thread
// that still runs, so a flow released without flow_teardown leaves no
// capture behind. The thread keeps its live-capture handle and file to
// itself and never touches the flow, so a flow may be moved.
struct capture_state {
  capture_state() = default;
  capture_state(capture_state&& other) noexcept;
  capture_state& operator=(capture_state&& other) noexcept;
  ~capture_state();

  pthread_t thread{};           // valid while thread_started
  bool thread_started = false;  // a capture thread exists that is not joined yet
};

// Lists the capture devices once at start-up (a failure is logged and leaves
// the list empty), creates the barrier that capture_start waits at, and
// registers the shut-down hook that flushes a running capture's file. Runs
// before any capture_start; a second call does nothing.
void capture_discover_devices();

// Starts the capture of the flow's traffic when its traffic_dump is set and
// no other capture runs, and waits until the capture runs or has given up.
// Every failure is logged with priority warning; the flow runs on without a
// capture.
void capture_start(test_flow& flow);

// Ends the flow's capture, if one runs, and waits for its thread; the file
// is closed with everything captured so far. Does nothing without a capture
// thread.
void capture_stop(test_flow& flow);

// Building blocks of the capture thread, exposed for tests.

// True when prefix can start a file name inside the dump directory as it
// is: it holds no "/" and no NUL byte and is neither "." nor "..". The
// prefix arrives over the network; one that is not plain refuses the
// capture rather than steering the file elsewhere.
bool dump_prefix_is_plain(const std::string& prefix);

// The capture file name: the directory (followed by a "/" if it lacks one),
// the prefix, the local time "%F-%T", "-" and the host name when it can be
// read, and "-<device>.pcap". An empty directory gives a relative name.
std::string capture_file_name(const std::string& directory, const std::string& prefix,
                              const char* device);

}  // namespace tarnstock
