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

// The longest a call sleeps in one wait. A signal that lands on this thread
// while it waits ends the wait at once (poll returns EINTR, which curl
// passes on as an empty wait); the slice bounds the delay when the signal
// lands on another thread (curl's resolver) or just before the wait begins.
constexpr long wait_slice_ms = 50;

struct mem_block_free {
  void operator()(xmlrpc_mem_block* block) const { xmlrpc_mem_block_free(block); }
};
using unique_mem_block = std::unique_ptr<xmlrpc_mem_block, mem_block_free>;

// The reply body as it arrives, refused once it would pass the size limit.
struct reply_body {
  std::string text;
  size_t limit = 0;  // bytes
  bool too_large = false;
};

// curl's write callback. Returning less than was given ends the transfer
// with CURLE_WRITE_ERROR. No exception may cross into curl, so a failed
// allocation ends it the same way.
size_t body_append(char* data, size_t size, size_t count, void* user) noexcept {
  auto& body = *static_cast<reply_body*>(user);
  const size_t length = size * count;  // curl always gives size 1
  if (length > body.limit - body.text.size()) {
    body.too_large = true;
    return 0;
  }
  try {
    body.text.append(data, length);
  } catch (...) {
    return 0;
  }
  return length;
}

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

// The options of one call, set on the easy handle for the call and cleared
// again on destruction, so that the handle never keeps pointers into a call
// that has ended.
class call_options {
 public:
  call_options(CURL* easy, const std::string& url, const xmlrpc_mem_block& request,
               reply_body& body, char* error_text, long time_limit_ms)
      : easy_(easy) {
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, xmlrpc_mem_block_contents(&request));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(xmlrpc_mem_block_size(&request)));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, body_append);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, std::max(time_limit_ms, 0L));
  }
  ~call_options() {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
  }
  call_options(const call_options&) = delete;
  call_options& operator=(const call_options&) = delete;

 private:
  CURL* easy_;
};

// Attaches the easy handle to the multi handle for one transfer and detaches
// it on destruction. Detaching a transfer that has not finished closes its
// connection, so an abandoned call leaves nothing half-read behind.
class attachment {
 public:
  explicit attachment(rpc_client& client) : client_(client) {
    attached_ = curl_multi_add_handle(client_.multi.get(), client_.easy.get()) == CURLM_OK;
  }
  ~attachment() {
    if (attached_) curl_multi_remove_handle(client_.multi.get(), client_.easy.get());
  }
  attachment(const attachment&) = delete;
  attachment& operator=(const attachment&) = delete;
  bool attached() const { return attached_; }

 private:
  rpc_client& client_;
  bool attached_ = false;
};

// How a transfer ended.
struct transfer_end {
  bool abandoned = false;
  CURLcode code = CURLE_OK;      // when not abandoned
  const char* multi_error = nullptr;  // the multi interface's own failure, if any
};

bool abandon_due(const rpc_call_limits& limits, std::optional<call_clock::time_point>& due,
                 long& wait_ms) {
  if (limits.abandon == nullptr || !limits.abandon->load()) return false;
  const auto now = call_clock::now();
  if (!due) due = now + std::chrono::milliseconds(std::max(limits.abandon_grace_ms, 0L));
  if (now >= *due) return true;
  const auto rest = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
  wait_ms = std::min(wait_ms, static_cast<long>(rest));
  return false;
}

// Drives the transfer until it is done or abandoned.
transfer_end transfer_run(rpc_client& client, const rpc_call_limits& limits) {
  transfer_end end;
  const attachment attached(client);
  if (!attached.attached()) {
    end.code = CURLE_OUT_OF_MEMORY;
    return end;
  }
  std::optional<call_clock::time_point> abandon_time;
  for (;;) {
    long wait_ms = wait_slice_ms;
    if (abandon_due(limits, abandon_time, wait_ms)) {
      end.abandoned = true;
      return end;
    }
    int running = 0;
    CURLMcode status = curl_multi_perform(client.multi.get(), &running);
    if (status == CURLM_OK && running > 0) {
      // curl shortens the wait to its own next deadline (the time limit).
      status = curl_multi_poll(client.multi.get(), nullptr, 0, static_cast<int>(wait_ms),
                               nullptr);
    }
    if (status != CURLM_OK) {
      end.code = CURLE_FAILED_INIT;
      end.multi_error = curl_multi_strerror(status);
      return end;
    }
    if (running == 0) break;
  }
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(client.multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == client.easy.get()) {
      end.code = message->data.result;
      return end;
    }
  }
  end.code = CURLE_FAILED_INIT;
  end.multi_error = "the transfer ended without a result";
  return end;
}

// The outcome of a reply body that arrived whole with status 200.
rpc_outcome reply_parse(const std::string& url, const std::string& body) {
  std::string error;
  if (!xml_check(body, xml_check_library_limits(), error)) {
    return outcome_fault(rpc_fault_parse, "reply from " + url + ": " + error);
  }
  fault_state parse;
  xmlrpc_value* result = nullptr;
  int daemon_code = 0;
  const char* daemon_text = nullptr;
  xmlrpc_parse_response2(&parse.env, body.data(), body.size(), &result, &daemon_code,
                         &daemon_text);
  if (parse.env.fault_occurred) {
    return outcome_fault(parse.env.fault_code,
                         "reply from " + url + ": " + parse.env.fault_string);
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

}  // namespace

rpc_client_library::rpc_client_library() {
  const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  ready_ = code == CURLE_OK;
  if (!ready_) error_ = std::string("libcurl set-up failed: ") + curl_easy_strerror(code);
}

rpc_client_library::~rpc_client_library() {
  if (ready_) curl_global_cleanup();
}

bool rpc_client_create(rpc_client& client, std::string& error) {
  client.multi.reset(curl_multi_init());
  client.easy.reset(curl_easy_init());
  // "Expect:" keeps curl from waiting for a 100 Continue before it sends a
  // larger call; the daemons answer the whole request at once.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml");
  client.headers.reset(headers);
  if (headers != nullptr) {
    headers = curl_slist_append(headers, "Expect:");
    if (headers == nullptr) client.headers.reset();
  }
  if (client.multi == nullptr || client.easy == nullptr || client.headers == nullptr) {
    error = "could not create the XML-RPC client: out of memory";
    return false;
  }
  CURL* easy = client.easy.get();
  const std::string user_agent =
      std::string(client_application_name) + "/" + tarnstock_version;
  curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());  // curl keeps a copy
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, client.headers.get());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  // No signals from curl: the programs own their signal handling.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  return true;
}

rpc_outcome rpc_client_call(rpc_client& client, const std::string& url, const char* method,
                            xmlrpc_value* params, const rpc_call_limits& limits) {
  fault_state serialise;
  unique_value empty;
  if (params == nullptr) {
    empty.reset(xmlrpc_array_new(&serialise.env));
    params = empty.get();
  }
  unique_mem_block request;
  if (!serialise.env.fault_occurred) request.reset(xmlrpc_mem_block_new(&serialise.env, 0));
  if (!serialise.env.fault_occurred) {
    xmlrpc_serialize_call2(&serialise.env, request.get(), method, params, xmlrpc_dialect_i8);
  }
  if (serialise.env.fault_occurred) return rpc_outcome_from_fault(serialise.env);

  reply_body body;
  body.limit = xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID);
  char error_text[CURL_ERROR_SIZE] = {};
  transfer_end end;
  {
    const call_options options(client.easy.get(), url, *request, body, error_text,
                               limits.time_limit_ms);
    end = transfer_run(client, limits);
  }
  if (end.abandoned) {
    rpc_outcome outcome = outcome_fault(rpc_fault_network, "call abandoned");
    outcome.kind = rpc_outcome_abandoned;
    return outcome;
  }
  if (body.too_large) {
    std::string text = "reply from " + url + ": ";
    append_format(text, "larger than the XML size limit of %zu bytes", body.limit);
    return outcome_fault(rpc_fault_limit, std::move(text));
  }
  if (end.code != CURLE_OK) {
    const char* explanation = end.multi_error != nullptr ? end.multi_error
                              : error_text[0] != '\0'    ? error_text
                                                         : curl_easy_strerror(end.code);
    rpc_outcome outcome = outcome_transport_fault(explanation);
    outcome.timed_out = end.code == CURLE_OPERATION_TIMEDOUT;
    return outcome;
  }
  long status = 0;
  curl_easy_getinfo(client.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    std::string text;
    append_format(text, "HTTP response code is %ld, not 200", status);
    return outcome_fault(rpc_fault_network, std::move(text));
  }
  return reply_parse(url, body.text);
}

rpc_outcome rpc_outcome_from_fault(const xmlrpc_env& env) {
  return outcome_fault(env.fault_code, env.fault_string != nullptr ? env.fault_string : "");
}

}  // namespace tarnstock
