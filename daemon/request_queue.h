// The hand-off of XML-RPC calls to one worker thread. Each worker has its
// own request_queue. A method handler fills an rpc_request, appends it to
// the queue under the queue's lock, writes one byte into the queue's wake-up
// pipe and waits on its own condition variable until the worker has handled
// the request. The worker drains the pipe, takes the queued requests in
// order, handles each without the lock and signals each.
//
// Thread safety: hand_off_request, request_post and request_wait are called
// from any RPC thread; request_queue_take_all and request_finish are the
// queue's worker's. request_queue_open runs at start-up.
#pragma once

#include <netdb.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/records.h"
#include "common/timestamp.h"
#include "common/unique_fd.h"
#include "daemon/block_memory.h"
#include "daemon/capture.h"
#include "daemon/start_gate.h"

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
  request_find_flow = 5,
};

struct rpc_request {
  request_type type = request_get_status;
  std::condition_variable* wakeup = nullptr;  // the requesting call's own condition
  std::optional<std::string> error;           // set by the worker when the request fails
  rpc_request* next_request = nullptr;        // link in the queue
  bool handled = false;                       // set by the worker, under the queue's lock

  // Inputs.
  flow_params settings;         // add_destination, add_source
  source_target target;         // add_source
  int32_t start_timestamp = 0;  // start_flows; not used by the worker
  // start_flows: the one start of every flow of the daemon, taken from the
  // call's gate when it has one (the worker waits for it to open).
  timestamp start_time;
  start_gate* gate = nullptr;
  int32_t flow_id = 0;  // stop_flow, find_flow: -1 for all; output of the add requests
  // find_flow: output, the creation number of the worker's oldest endpoint
  // with flow_id, -1 for none. stop_flow with a flow_id: input, the
  // endpoint to stop.
  int64_t flow_sequence = -1;
  block_buffers buffers;  // add_destination, add_source: made before the hand-off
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
  int32_t num_flows = 0;  // get_status: the worker's endpoints
};

// The requests waiting for one worker and the pipe that wakes it.
struct request_queue {
  std::mutex lock;              // guards the queue and every queued request's handled
  rpc_request* head = nullptr;  // the oldest queued request
  rpc_request* tail = nullptr;  // the newest, so that appending walks nothing
  unique_fd wakeup_read_end;    // non-blocking; in the worker's watch list
  unique_fd wakeup_write_end;   // non-blocking
};

// Creates the queue's wake-up pipe (both ends non-blocking). Failure is fatal.
void request_queue_open(request_queue& queue);

// Hands the request to the queue's worker and waits until it was handled. 0
// when the worker handled it without error; -1 when it failed, with the
// error text set when there is one (a wake-up byte that could not be
// written leaves none). The outputs are valid only on 0.
int hand_off_request(request_queue& queue, rpc_request& request, request_type type);

// The first half of a hand-off, for a caller that hands requests to several
// workers at once: queues the request and wakes the worker, without waiting.
// wakeup must live until request_wait returns. false, with nothing queued,
// when the wake-up byte could not be written.
bool request_post(request_queue& queue, rpc_request& request, request_type type,
                  std::condition_variable& wakeup);

// The second half: waits until the worker has handled a posted request. 0 or
// -1 as hand_off_request.
int request_wait(request_queue& queue, rpc_request& request);

// Wakes the queue's worker without a request: its wait then finds the queue
// empty and it goes through its cycle. For a worker that must see to one of
// its flows soon; never waits.
void request_queue_wake(request_queue& queue);

// Formats at most 999 characters into the request's error text.
void set_request_error(rpc_request& request, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Worker side: reads the pipe empty and takes every queued request off the
// queue, oldest first along next_request; none when the queue is empty.
rpc_request* request_queue_take_all(request_queue& queue);

// Worker side: marks the request handled and wakes its caller (takes the
// queue's lock). The request belongs to its caller again from here on, so
// its next_request must be read before.
void request_finish(request_queue& queue, rpc_request& request);

}  // namespace tarnstock
