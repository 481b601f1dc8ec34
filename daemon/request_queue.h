// The hand-off of XML-RPC calls to the worker thread. A method handler fills
// an rpc_request, appends it to the queue under request_lock, writes one byte
// into the wake-up pipe and waits on its own condition variable until the
// worker has handled the request. The worker drains the pipe, takes the
// queued requests in order and signals each.
//
// request_lock also guards the report queue.
//
// Thread safety: hand_off_request is called from any RPC thread; the
// request_queue_* operations are the worker's.
#pragma once

#include <netdb.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/records.h"
#include "daemon/block_memory.h"
#include "daemon/capture.h"

namespace tarnstock {

struct addrinfo_release {
  void operator()(addrinfo* entries) const { freeaddrinfo(entries); }
};
// A getaddrinfo result, freed on destruction.
using unique_addrinfo = std::unique_ptr<addrinfo, addrinfo_release>;

enum request_type : uint8_t {
  request_add_destination = 0,
  request_add_source = 1,
  request_start_flows = 2,
  request_stop_flow = 3,
  request_get_status = 4,
  request_get_uuid = 5,
};

// Text length of a UUID, without terminator.
constexpr size_t uuid_text_length = 36;

struct rpc_request {
  request_type type = request_get_status;
  std::condition_variable* wakeup = nullptr;  // the requesting call's own condition
  std::optional<std::string> error;           // set by the worker when the request fails
  rpc_request* next_request = nullptr;        // link in the queue
  bool handled = false;                       // set by the worker, under request_lock

  // Inputs.
  flow_params settings;       // add_destination, add_source
  source_target target;       // add_source
  int32_t start_timestamp = 0;  // start_flows; not used by the worker
  int32_t flow_id = 0;        // stop_flow: -1 for all; output of the add requests
  block_buffers buffers;      // add_destination, add_source: made before the hand-off
  // add_destination, add_source: the bind (destination) or destination
  // (source) address, resolved before the hand-off, so that the worker
  // never waits for a resolver. resolve_error is getaddrinfo's code.
  bool names_resolved = false;
  int resolve_error = 0;
  unique_addrinfo resolved;
  // add_destination, add_source with traffic_dump: the capture's bind
  // address resolved, and for a source the capture started, before the
  // hand-off; the flow takes it over.
  capture_state capture;

  // Outputs.
  int32_t listen_data_port = 0;
  int32_t real_listen_send_buffer_size = 0;
  int32_t real_listen_read_buffer_size = 0;
  char cc_alg[cc_alg_size] = {};  // the algorithm in effect on a source's socket
  int32_t real_send_buffer_size = 0;
  int32_t real_read_buffer_size = 0;
  int32_t started = 0;
  int32_t num_flows = 0;
  char server_uuid[uuid_text_length + 1] = {};
};

// Guards the request queue and the report queue. The worker holds it while it
// handles requests, except while it stops flows (stopping makes reports).
extern std::mutex request_lock;

// Creates the wake-up pipe (read end non-blocking). Failure is fatal.
void request_queue_open();

// The read end of the wake-up pipe, for the worker's read set.
int request_queue_wakeup_descriptor();

// Hands the request to the worker and waits until it was handled. 0 when the
// worker handled it without error; -1 when it failed, with the error text set
// when there is one (a wake-up byte that could not be written leaves none).
// The outputs are valid only on 0.
int hand_off_request(rpc_request& request, request_type type);

// Formats at most 999 characters into the request's error text.
void set_request_error(rpc_request& request, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Worker side, with request_lock held: reads the pipe empty.
void request_queue_drain_wakeups();

// Worker side, with request_lock held: takes the first queued request off
// the queue, or none.
rpc_request* request_queue_pop();

// Worker side, with request_lock held: marks the request handled and wakes
// its caller. The request belongs to its caller again from here on.
void request_finish(rpc_request& request);

}  // namespace tarnstock
