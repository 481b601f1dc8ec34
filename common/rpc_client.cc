#include "common/rpc_client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "common/text_escape.h"
#include "common/text_format.h"
#include "common/version_text.h"
#include "common/xml_check.h"

namespace tarnstock {

namespace {

using call_clock = std::chrono::steady_clock;

// The longest a wait sleeps at once. A signal that lands on this thread
// while it waits ends the wait at once (poll returns EINTR, which curl
// passes on as an empty wait); the slice bounds the delay when the signal
// lands on another thread or just before the wait begins.
constexpr long wait_slice_ms = 50;

struct mem_block_free {
  void operator()(xmlrpc_mem_block* block) const { xmlrpc_mem_block_free(block); }
};
using unique_mem_block = std::unique_ptr<xmlrpc_mem_block, mem_block_free>;

// A fault with its text escaped: a daemon chooses its fault texts, and
// curl's and the check's texts may quote what a peer sent.
rpc_outcome outcome_fault(int code, const std::string& text) {
  rpc_outcome outcome;
  outcome.kind = rpc_outcome_fault;
  outcome.fault_code = code;
  outcome.fault_text = text_escape(text);
  return outcome;
}

rpc_outcome outcome_transport_fault(const char* explanation) {
  return outcome_fault(rpc_fault_network,
                       std::string("libcurl failed to execute the HTTP POST transaction, "
                                   "explaining:  ") +
                           explanation);
}

rpc_outcome outcome_abandoned() {
  rpc_outcome outcome = outcome_fault(rpc_fault_network, "call abandoned");
  outcome.kind = rpc_outcome_abandoned;
  return outcome;
}

}  // namespace

// One call from its start to its end. While attached, the easy handle
// points into this record (request, body, error text); the destructor
// detaches it and clears those pointers, so that the handle never keeps
// pointers into a call that has ended. Detaching a transfer that has not
// finished closes its connection, so an abandoned call leaves nothing
// half-read behind.
struct rpc_call_state {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string* body = nullptr;  // the lane's body
  size_t body_limit = 0;        // bytes
  bool too_large = false;
  std::string url;
  unique_mem_block request;
  char error_text[CURL_ERROR_SIZE] = {};
  rpc_call_limits limits;
  rpc_reply_form form = rpc_reply_parsed;
  std::optional<call_clock::time_point> abandon_at;
  std::optional<rpc_outcome> early;  // the outcome of a call that could not start
  bool attached = false;

  rpc_call_state() = default;
  rpc_call_state(const rpc_call_state&) = delete;
  rpc_call_state& operator=(const rpc_call_state&) = delete;
  ~rpc_call_state() {
    if (easy == nullptr) return;
    if (attached) curl_multi_remove_handle(multi, easy);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  }
};

void rpc_call_state_free::operator()(rpc_call_state* call) const { delete call; }

namespace {

// curl's write callback. Returning less than was given ends the transfer
// with CURLE_WRITE_ERROR. No exception may cross into curl, so a failed
// allocation ends it the same way.
size_t body_append(char* data, size_t size, size_t count, void* user) noexcept {
  auto& call = *static_cast<rpc_call_state*>(user);
  const size_t length = size * count;  // curl always gives size 1
  if (length > call.body_limit - call.body->size()) {
    call.too_large = true;
    return 0;
  }
  try {
    call.body->append(data, length);
  } catch (...) {
    return 0;
  }
  return length;
}

// Serialises the call into call.request; the fault when that fails.
std::optional<rpc_outcome> request_serialise(rpc_call_state& call, const char* method,
                                             xmlrpc_value* params) {
  fault_state serialise;
  unique_value empty;
  if (params == nullptr) {
    empty.reset(xmlrpc_array_new(&serialise.env));
    params = empty.get();
  }
  if (!serialise.env.fault_occurred) call.request.reset(xmlrpc_mem_block_new(&serialise.env, 0));
  if (!serialise.env.fault_occurred) {
    xmlrpc_serialize_call2(&serialise.env, call.request.get(), method, params, xmlrpc_dialect_i8);
  }
  if (serialise.env.fault_occurred) return rpc_outcome_from_fault(serialise.env);
  return std::nullopt;
}

void call_options_set(rpc_call_state& call) {
  CURL* easy = call.easy;
  curl_easy_setopt(easy, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, xmlrpc_mem_block_contents(call.request.get()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(xmlrpc_mem_block_size(call.request.get())));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, body_append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, call.error_text);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(call.limits.time_limit_ms, 0L));
}

// Whether the call is to be given up now; otherwise wait_ms is shortened to
// the end of its grace time, if it has one running.
bool abandon_due(rpc_call_state& call, long& wait_ms) {
  const rpc_call_limits& limits = call.limits;
  if (limits.abandon == nullptr || !limits.abandon->load()) return false;
  const auto now = call_clock::now();
  if (!call.abandon_at) {
    call.abandon_at = now + std::chrono::milliseconds(std::max(limits.abandon_grace_ms, 0L));
  }
  if (now >= *call.abandon_at) return true;
  const auto rest = std::chrono::ceil<std::chrono::milliseconds>(*call.abandon_at - now).count();
  wait_ms = std::min(wait_ms, static_cast<long>(rest));
  return false;
}

// The outcome of a transfer that curl reports done with code.
rpc_outcome transfer_outcome(rpc_call_state& call, CURLcode code) {
  if (call.too_large) {
    std::string text = "reply from " + call.url + ": ";
    append_format(text, "larger than the XML size limit of %zu bytes", call.body_limit);
    return outcome_fault(rpc_fault_limit, text);
  }
  if (code != CURLE_OK) {
    const char* explanation =
        call.error_text[0] != '\0' ? call.error_text : curl_easy_strerror(code);
    rpc_outcome outcome = outcome_transport_fault(explanation);
    outcome.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    return outcome;
  }
  long status = 0;
  curl_easy_getinfo(call.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    std::string text;
    append_format(text, "HTTP response code is %ld, not 200", status);
    return outcome_fault(rpc_fault_network, text);
  }
  if (call.form == rpc_reply_parsed) return rpc_reply_parse(call.url, *call.body);
  rpc_outcome outcome;
  outcome.kind = rpc_outcome_success;
  outcome.body = *call.body;
  return outcome;
}

void lane_end(rpc_call_set& set, size_t lane, rpc_outcome outcome,
              std::vector<rpc_ended_call>& ended) {
  set.lanes[lane].call.reset();
  ended.push_back(rpc_ended_call{lane, std::move(outcome)});
}

// Ends the calls that could not start and those given up for a stop.
void calls_end_early(rpc_call_set& set, long& wait_ms, std::vector<rpc_ended_call>& ended) {
  for (size_t lane = 0; lane < set.lanes.size(); ++lane) {
    rpc_call_state* call = set.lanes[lane].call.get();
    if (call == nullptr) continue;
    if (call->early) {
      rpc_outcome outcome = std::move(*call->early);
      lane_end(set, lane, std::move(outcome), ended);
    } else if (abandon_due(*call, wait_ms)) {
      lane_end(set, lane, outcome_abandoned(), ended);
    }
  }
}

// Ends the calls whose transfers curl reports done.
void calls_end_done(rpc_call_set& set, std::vector<rpc_ended_call>& ended) {
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(set.multi.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    char* lane_tag = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &lane_tag);
    const auto lane = static_cast<size_t>(reinterpret_cast<uintptr_t>(lane_tag));
    if (lane >= set.lanes.size() || set.lanes[lane].call == nullptr) continue;
    const CURLcode code = message->data.result;
    rpc_outcome outcome = transfer_outcome(*set.lanes[lane].call, code);
    lane_end(set, lane, std::move(outcome), ended);
  }
}

// Ends every call in progress with the multi interface's own failure.
void calls_end_failed(rpc_call_set& set, CURLMcode status, std::vector<rpc_ended_call>& ended) {
  for (size_t lane = 0; lane < set.lanes.size(); ++lane) {
    if (set.lanes[lane].call != nullptr) {
      lane_end(set, lane, outcome_transport_fault(curl_multi_strerror(status)), ended);
    }
  }
}

bool calls_in_progress(const rpc_call_set& set) {
  return std::any_of(set.lanes.begin(), set.lanes.end(),
                     [](const rpc_lane& lane) { return lane.call != nullptr; });
}

}  // namespace

rpc_client_library::rpc_client_library() {
  const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  ready_ = code == CURLE_OK;
  if (!ready_) error_ = std::string("libcurl set-up failed: ") + curl_easy_strerror(code);
}

rpc_client_library::~rpc_client_library() {
  if (ready_) curl_global_cleanup();
}

bool rpc_call_set_create(rpc_call_set& set, size_t lanes, std::string& error) {
  const std::string memory_error = "could not create the XML-RPC client: out of memory";
  set.lanes.clear();
  set.multi.reset(curl_multi_init());
  // "Expect:" keeps curl from waiting for a 100 Continue before it sends a
  // larger call; the daemons answer the whole request at once.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml");
  set.headers.reset(headers);
  if (headers != nullptr) {
    headers = curl_slist_append(headers, "Expect:");
    if (headers == nullptr) set.headers.reset();
  }
  if (set.multi == nullptr || set.headers == nullptr) {
    error = memory_error;
    return false;
  }
  curl_multi_setopt(set.multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, max_rpc_connections);
  curl_multi_setopt(set.multi.get(), CURLMOPT_MAXCONNECTS,
                    std::min(static_cast<long>(std::max<size_t>(lanes, 1)), max_rpc_connections));
  const std::string user_agent = std::string(client_application_name) + "/" + tarnstock_version;
  set.lanes.resize(std::max<size_t>(lanes, 1));
  for (size_t index = 0; index < set.lanes.size(); ++index) {
    CURL* easy = curl_easy_init();
    set.lanes[index].easy.reset(easy);
    if (easy == nullptr) {
      set.lanes.clear();
      error = memory_error;
      return false;
    }
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());  // curl keeps a copy
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, set.headers.get());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    // No signals from curl: the programs own their signal handling.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // The lane's index travels with the handle, to find the lane of a
    // transfer that curl reports done.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(static_cast<uintptr_t>(index)));
  }
  return true;
}

void rpc_call_start(rpc_call_set& set, size_t lane, const std::string& url, const char* method,
                    xmlrpc_value* params, const rpc_call_limits& limits, rpc_reply_form form) {
  rpc_lane& owner = set.lanes[lane];
  owner.call.reset(new rpc_call_state);
  rpc_call_state& call = *owner.call;
  call.limits = limits;
  call.form = form;
  call.url = url;
  call.early = request_serialise(call, method, params);
  if (call.early) return;
  call.multi = set.multi.get();
  call.easy = owner.easy.get();
  owner.body.clear();  // keeps its capacity for the next reply
  call.body = &owner.body;
  call.body_limit = xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID);
  call_options_set(call);
  call.attached = curl_multi_add_handle(call.multi, call.easy) == CURLM_OK;
  if (!call.attached) call.early = outcome_transport_fault(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
}

bool rpc_lane_busy(const rpc_call_set& set, size_t lane) { return set.lanes[lane].call != nullptr; }

bool rpc_calls_wait(rpc_call_set& set, std::vector<rpc_ended_call>& ended) {
  ended.clear();
  if (!calls_in_progress(set)) return false;
  for (;;) {
    long wait_ms = wait_slice_ms;
    calls_end_early(set, wait_ms, ended);
    if (!ended.empty()) return true;
    int running = 0;
    CURLMcode status = curl_multi_perform(set.multi.get(), &running);
    if (status == CURLM_OK) {
      calls_end_done(set, ended);
      if (!ended.empty()) return true;
      // curl shortens the wait to its own next deadline (a time limit).
      status = curl_multi_poll(set.multi.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
    if (status != CURLM_OK) {
      calls_end_failed(set, status, ended);
      return true;
    }
  }
}

rpc_outcome rpc_reply_parse(const std::string& url, std::string_view body) {
  std::string error;
  if (!xml_check(body, xml_check_library_limits(), error)) {
    return outcome_fault(rpc_fault_parse, "reply from " + url + ": " + error);
  }
  fault_state parse;
  xmlrpc_value* result = nullptr;
  int daemon_code = 0;
  const char* daemon_text = nullptr;
  xmlrpc_parse_response2(&parse.env, body.data(), body.size(), &result, &daemon_code, &daemon_text);
  if (parse.env.fault_occurred) {
    return outcome_fault(parse.env.fault_code, "reply from " + url + ": " + parse.env.fault_string);
  }
  if (daemon_text != nullptr) {
    rpc_outcome outcome =
        outcome_fault(daemon_code, std::string("RPC failed at server.  ") + daemon_text);
    // The library gives the text in memory of malloc's.
    std::free(const_cast<char*>(daemon_text));
    return outcome;
  }
  rpc_outcome outcome;
  outcome.kind = rpc_outcome_success;
  outcome.result.reset(result);
  return outcome;
}

rpc_outcome rpc_outcome_from_fault(const xmlrpc_env& env) {
  return outcome_fault(env.fault_code, env.fault_string != nullptr ? env.fault_string : "");
}

bool rpc_client_create(rpc_client& client, const rpc_client_library& library) {
  client.calls = rpc_call_set{};
  client.error.clear();
  if (!library.ready()) {
    client.error = library.error();
    return false;
  }
  return rpc_call_set_create(client.calls, 1, client.error);
}

bool rpc_client_ready(const rpc_client& client) { return !client.calls.lanes.empty(); }

rpc_outcome rpc_client_call(rpc_client& client, const std::string& url, const char* method,
                            xmlrpc_value* params, const rpc_call_limits& limits) {
  if (!rpc_client_ready(client)) {
    return outcome_fault(rpc_fault_network, client.error);
  }
  rpc_call_start(client.calls, 0, url, method, params, limits);
  std::vector<rpc_ended_call> ended;
  while (rpc_calls_wait(client.calls, ended)) {
    if (!ended.empty()) return std::move(ended.front().outcome);
  }
  return outcome_fault(rpc_fault_network, "the call ended without an outcome");
}

}  // namespace tarnstock
