// The clients' XML-RPC calls to the daemons (the controller's and the stop
// tool's): one call at a time through a client, or calls to several
// daemons at once through a call set. Every call ends with its outcome as a
// value: success (the result, or the raw reply body), a fault (its code and
// one line of text) or abandoned (the caller's stop flag cut it off).
//
// A call set has one lane for each daemon it talks to; each lane makes at
// most one call at a time, and all lanes are driven together by one libcurl
// multi handle on the calling thread, so that a slow daemon holds back only
// its own lane. Lanes keep their connections open from one call to the next
// (HTTP keep-alive); the set opens at most max_rpc_connections connections
// at once and queues further calls inside curl until one is free. A client
// is a call set of one lane whose calls each wait for their own end; it owns
// its set-up's failure too, so that a program that cannot call learns why
// from the client itself.
//
// A call is serialised with the XML-RPC library and POSTed; its reply is
// bounded and checked before the library parses it: the body may be no
// larger than the library's XML size limit, the HTTP status must be 200, and
// the document must pass xml_check (the library crashes on some documents it
// would otherwise be given). A reply that fails is an ordinary fault of the
// call. A caller that reads some replies itself asks for them raw: it gets
// the body of a reply that arrived whole with status 200, and hands any body
// it does not read to rpc_reply_parse, the one place that decides what a
// reply means.
//
// The requests carry the headers "Content-Type: text/xml", "Accept: */*" and
// "User-Agent: Tarnstock/0.8.2", and no "Expect".
//
// A call may be bounded in time and may watch a flag that a signal handler
// sets: the signal wakes the call's wait, and the call ends within a few
// milliseconds (within 50 ms should the signal land on another thread or
// just before the wait begins).
//
// Thread safety: libcurl's global state is set up by one rpc_client_library
// per process, on the main thread, before any client or call set exists. A
// client or set belongs to one thread at a time; different ones may be used
// by different threads.
#pragma once

#include <curl/curl.h>
#include <xmlrpc-c/base.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol.h"

namespace tarnstock {

// Fault codes of failures on the client's side, the library's own codes for
// the same failures.
constexpr int rpc_fault_network = XMLRPC_NETWORK_ERROR;       // -504: transport, HTTP status,
                                                              // time limit, abandoned
constexpr int rpc_fault_parse = XMLRPC_PARSE_ERROR;           // -503: a reply that fails the
                                                              // check or cannot be parsed
constexpr int rpc_fault_limit = XMLRPC_LIMIT_EXCEEDED_ERROR;  // -509: a reply over the size limit

// Connections one set keeps open at most, busy and idle together, so that a
// test over thousands of daemons stays within the descriptor limit.
constexpr long max_rpc_connections = 256;

// What bounds one call.
struct rpc_call_limits {
  long time_limit_ms = 0;                      // the whole call, connection included; 0: none
  const std::atomic<bool>* abandon = nullptr;  // the call is given up once this reads true
  long abandon_grace_ms = 0;                   // how long a call may still go on after that,
                                               // to take an answer already on its way
};

enum rpc_outcome_kind {
  rpc_outcome_success,
  rpc_outcome_fault,
  rpc_outcome_abandoned,  // the call's abandon flag cut it off
};

// How one call ended.
struct rpc_outcome {
  rpc_outcome_kind kind = rpc_outcome_fault;
  unique_value result;     // success of a parsed call: the call's result
  std::string_view body;   // success of a raw call: the reply body, held by the call's lane
                           // until the lane's next call
  int fault_code = 0;      // fault and abandoned: the daemon's code or an rpc_fault_ code
  std::string fault_text;  // fault and abandoned: one line, escaped, for a diagnostic
  bool timed_out = false;  // fault: the time limit passed before the answer came
};

// How a call's successful reply is handed over.
enum rpc_reply_form {
  rpc_reply_parsed,  // checked and parsed into outcome.result, faults made outcomes
  rpc_reply_raw,     // the body as it came (status 200, within the size limit)
};

// Owns libcurl's global state for the life of the object. One per process,
// made before any client and destroyed after the last one.
class rpc_client_library {
 public:
  rpc_client_library();
  ~rpc_client_library();
  rpc_client_library(const rpc_client_library&) = delete;
  rpc_client_library& operator=(const rpc_client_library&) = delete;

  // false when the set-up failed; error() then says why.
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }

 private:
  bool ready_ = false;
  std::string error_;
};

struct curl_easy_free {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct curl_multi_free {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct curl_slist_release {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The state of one call in progress, private to rpc_client.cc.
struct rpc_call_state;
struct rpc_call_state_free {
  void operator()(rpc_call_state* call) const;
};

// One lane: its curl handle, its call in progress and the body of its last
// reply. The call is destroyed before the handle, and detaches it from the
// set's multi handle.
struct rpc_lane {
  std::unique_ptr<CURL, curl_easy_free> easy;
  std::string body;  // the reply of the current or last call
  std::unique_ptr<rpc_call_state, rpc_call_state_free> call;  // none while the lane is idle
};

struct rpc_call_set {
  std::unique_ptr<CURLM, curl_multi_free> multi;  // destroyed last
  std::unique_ptr<curl_slist, curl_slist_release> headers;
  std::vector<rpc_lane> lanes;
};

// Makes set ready with the given number of lanes (at least one). false with
// a one-line text in error when libcurl cannot make its handles (out of
// memory).
bool rpc_call_set_create(rpc_call_set& set, size_t lanes, std::string& error);

// Starts a call of method at url with params (an array; none for an empty
// parameter list) on lane, which must be idle, within limits. A call that
// cannot even be started (its parameters do not serialise) ends with its
// fault at the next rpc_calls_wait.
void rpc_call_start(rpc_call_set& set, size_t lane, const std::string& url, const char* method,
                    xmlrpc_value* params, const rpc_call_limits& limits,
                    rpc_reply_form form = rpc_reply_parsed);

// Whether lane has a call in progress.
bool rpc_lane_busy(const rpc_call_set& set, size_t lane);

// One call that has ended.
struct rpc_ended_call {
  size_t lane = 0;
  rpc_outcome outcome;
};

// Drives the calls in progress until at least one has ended, and puts every
// call that has ended into ended (cleared first); their lanes are idle
// again. The outcome of a call is
//   success: the result, owned by the outcome (or the raw body);
//   fault: the daemon's fault ("RPC failed at server.  <its text>", its
//     code), a transport failure ("libcurl failed to execute the HTTP POST
//     transaction, explaining:  <curl's text>"), "HTTP response code is N,
//     not 200", or a reply that is too large, fails the check or does not
//     parse ("reply from <url>: <what>"), with the codes above;
//   abandoned: its limits.abandon was set (and the grace time passed)
//     before the call was done; its connection is closed.
// A signal that lands on this thread while it waits ends the wait at once;
// one that lands elsewhere is seen within 50 ms. Returns false, with ended
// empty, when no call is in progress.
bool rpc_calls_wait(rpc_call_set& set, std::vector<rpc_ended_call>& ended);

// The outcome of a reply body that arrived whole with status 200 from url:
// the result, the daemon's fault, or the fault of a body that fails the
// check or does not parse.
rpc_outcome rpc_reply_parse(const std::string& url, std::string_view body);

// A fault outcome with the code and the (escaped) text of the fault in env,
// for a failure around a call: building its parameters, reading its reply.
rpc_outcome rpc_outcome_from_fault(const xmlrpc_env& env);

// One client: a call set of one lane, which keeps its connection open from
// one call to the next (HTTP keep-alive), and why it cannot call when its
// set-up failed. Move-only; made ready by rpc_client_create.
struct rpc_client {
  rpc_call_set calls;
  std::string error;  // one line: why the set-up failed; "" while it has not
};

// Makes client ready for calls, with libcurl's global state that library
// set up. false, with a one-line text in client.error, when the library's
// set-up failed or libcurl cannot make the client's handles (out of memory).
bool rpc_client_create(rpc_client& client, const rpc_client_library& library);

// Whether rpc_client_create made the client ready.
bool rpc_client_ready(const rpc_client& client);

// Calls method at url (an "http://" URL) with params (an array; none for an
// empty parameter list) through client, within limits, and waits for the
// call's end. The outcome is that of rpc_calls_wait, the result parsed; a
// client that is not ready gives a fault with its error.
rpc_outcome rpc_client_call(rpc_client& client, const std::string& url, const char* method,
                            xmlrpc_value* params, const rpc_call_limits& limits);

}  // namespace tarnstock
