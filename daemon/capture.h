// Packet capture of a flow endpoint's test traffic into a capture file in
// the dump directory, in a capture thread of its own. At most one capture
// runs on a daemon at a time. The capture thread records every TCP segment
// of the network device that holds the endpoint's bind_address until the
// endpoint is torn down; its file is closed with everything captured so far,
// also when SIGINT or SIGTERM end the daemon while it runs.
//
// Thread safety: capture_discover_devices runs once at start-up, before the
// worker thread exists. capture_resolve and capture_start may run on any
// thread (an RPC thread starts a source's capture before the hand-off, the
// worker a destination's at accept); capture_stop runs on the thread that
// owns the capture_state. A capture thread works on a copy of what it needs
// from its flow. The running capture's file is written and
// flushed under a lock of this module, so that the shut-down hook can flush
// it from the signal thread.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <string>

namespace tarnstock {

struct test_flow;
struct flow_params;

// The endpoint's bind address as the capture looks it up, resolved ahead on
// a thread that may wait for a slow resolver, so that starting the capture
// asks no resolver.
struct capture_address {
  bool resolved = false;       // looked up; otherwise the capture thread looks it up
  int error = 0;               // getaddrinfo's error code, 0 on success
  sockaddr_storage address{};  // the first address found, on success
};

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
  capture_address bind;         // the bind address, when resolved before the start
};

// Looks up the bind address the way the capture thread would. Any thread;
// may wait for the resolver.
capture_address capture_resolve(const char* bind_address);

// Lists the capture devices once at start-up (a failure is logged and leaves
// the list empty) and registers the shut-down hook that flushes a running capture's file. Runs
// before any capture_start; a second call does nothing.
void capture_discover_devices();

// Starts the capture of an endpoint with these settings into capture when
// traffic_dump is set and no other capture runs, and waits until the
// capture runs or has given up. The bind address is taken from capture.bind
// when resolved there, else looked up by the capture thread. Every failure
// is logged with priority warning; the flow runs on without a capture.
void capture_start(const flow_params& settings, capture_state& capture);

// The same for the flow's own settings and capture.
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
