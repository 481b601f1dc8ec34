// The clients' XML-RPC calls to the daemons (the controller's and the stop
// tool's). A call is serialised with the XML-RPC library, sent as an HTTP
// POST with libcurl, and its reply is bounded and checked before the library
// parses it: the body may be no larger than the library's XML size limit,
// the HTTP status must be 200, and the document must pass xml_check (the
// library crashes on some documents it would otherwise be given). A reply
// that fails is an ordinary fault of the call.
//
// Every call returns its outcome as a value: the result, a fault (from the
// daemon, the transport or the check) or "abandoned" when the caller asked
// it to stop. A call may be bounded in time and may watch a flag that a
// signal handler sets: the signal wakes the call's wait, and the call ends
// within a few milliseconds (within 50 ms should the signal land on another
// thread or just before the wait begins).
//
// The requests carry the headers "Content-Type: text/xml", "Accept: */*" and
// "User-Agent: Tarnstock/0.8.2", and no "Expect".
//
// Thread safety: libcurl's global state is set up by one rpc_client_library
// per process, on the main thread, before any client exists. A client
// belongs to one thread at a time; different clients may be used by
// different threads.
#pragma once

#include <curl/curl.h>
#include <xmlrpc-c/base.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/protocol.h"

namespace tarnstock {

// Fault codes of failures on the client's side, the library's own codes for
// the same failures.
constexpr int rpc_fault_network = XMLRPC_NETWORK_ERROR;     // -504: transport, HTTP status,
                                                            // time limit, abandoned
constexpr int rpc_fault_parse = XMLRPC_PARSE_ERROR;         // -503: a reply that fails the
                                                            // check or cannot be parsed
constexpr int rpc_fault_limit = XMLRPC_LIMIT_EXCEEDED_ERROR;  // -509: a reply over the size limit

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

// One client: the curl handle that makes its calls and the multi handle that
// drives them and keeps connections open from one call to the next (HTTP
// keep-alive), with the request headers. Move-only; made by
// rpc_client_create. The easy handle is attached to the multi handle only
// during a call.
struct rpc_client {
  std::unique_ptr<CURLM, curl_multi_free> multi;  // destroyed last
  std::unique_ptr<CURL, curl_easy_free> easy;
  std::unique_ptr<curl_slist, curl_slist_release> headers;
};

// Makes client ready for calls. false with a one-line text in error when
// libcurl cannot make its handles (out of memory).
bool rpc_client_create(rpc_client& client, std::string& error);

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
  rpc_outcome_abandoned,
};

struct rpc_outcome {
  rpc_outcome_kind kind = rpc_outcome_fault;
  unique_value result;      // success: the call's result
  int fault_code = 0;       // fault and abandoned: the daemon's code or an rpc_fault_ code
  std::string fault_text;   // fault and abandoned: one line, escaped, for a diagnostic
  bool timed_out = false;   // fault: the time limit passed before the answer came
};

// Calls method at url (an "http://" URL) with params (an array; none for an
// empty parameter list) through client, within limits. The outcome is
//   success: the result, owned by the outcome;
//   fault: the daemon's fault ("RPC failed at server.  <its text>", its
//     code), a transport failure ("libcurl failed to execute the HTTP POST
//     transaction, explaining:  <curl's text>"), "HTTP response code is N,
//     not 200", or a reply that is too large, fails the check or does not
//     parse ("reply from <url>: <what>"), with the codes above;
//   abandoned: limits.abandon was set (and the grace time passed) before
//     the call was done; the connection is closed.
rpc_outcome rpc_client_call(rpc_client& client, const std::string& url, const char* method,
                            xmlrpc_value* params, const rpc_call_limits& limits);

// A fault outcome with the code and the (escaped) text of the fault in env,
// for a failure around a call: building its parameters, reading its reply.
rpc_outcome rpc_outcome_from_fault(const xmlrpc_env& env);

}  // namespace tarnstock
