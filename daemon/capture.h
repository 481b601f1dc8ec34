// Packet capture of a flow endpoint's test traffic into a capture file in
// the dump directory, in a capture thread of its own. At most one capture
// runs on a daemon at a time.
//
// Thread safety: capture_start and capture_stop run on the worker thread;
// the capture thread touches only its own flow's capture_state.
#pragma once

#include <pcap/pcap.h>
#include <pthread.h>

namespace tarnstock {

struct test_flow;

// The capture state of one endpoint; all empty until a capture starts.
struct capture_state {
  pthread_t thread{};                  // valid while thread_started
  bool thread_started = false;
  pcap_t* handle = nullptr;            // the open live-capture handle
  pcap_dumper_t* dump_file = nullptr;  // the open capture file
};

// Lists the capture devices once at start-up; a failure is logged and leaves
// the list empty.
void capture_discover_devices();

// Starts the capture of the flow's traffic when its traffic_dump is set and
// no other capture runs, and waits until the capture runs or has given up.
void capture_start(test_flow& flow);

// Ends the flow's capture, if one runs, and waits for its thread; the file
// is closed with everything captured so far.
void capture_stop(test_flow& flow);

}  // namespace tarnstock
