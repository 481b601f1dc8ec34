#include "common/rpc_client.h"

#include <vector>

namespace tarnstock {

rpc_client_library::rpc_client_library() {
  const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  ready_ = code == CURLE_OK;
  if (!ready_) error_ = std::string("libcurl set-up failed: ") + curl_easy_strerror(code);
}

rpc_client_library::~rpc_client_library() {
  if (ready_) curl_global_cleanup();
}

bool rpc_client_create(rpc_client& client, std::string& error) {
  return rpc_call_set_create(client.calls, 1, error);
}

rpc_outcome rpc_client_call(rpc_client& client, const std::string& url, const char* method,
                            xmlrpc_value* params, const rpc_call_limits& limits) {
  rpc_call_start(client.calls, 0, url, method, params, limits);
  std::vector<rpc_ended_call> ended;
  while (rpc_calls_wait(client.calls, ended)) {
    if (!ended.empty()) return std::move(ended.front().outcome);
  }
  rpc_outcome outcome;
  outcome.fault_code = rpc_fault_network;
  outcome.fault_text = "the call ended without an outcome";
  return outcome;
}

}  // namespace tarnstock
