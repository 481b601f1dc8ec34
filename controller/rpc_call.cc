#include "controller/rpc_call.h"

#include "common/diagnostics.h"
#include "controller/sigint.h"

namespace tarnstock {

namespace {

// Owns a server info record.
struct server_info_free {
  void operator()(xmlrpc_server_info* info) const { xmlrpc_server_info_free(info); }
};
using unique_server_info = std::unique_ptr<xmlrpc_server_info, server_info_free>;

}  // namespace

void rpc_fault_fatal(const xmlrpc_env& env) {
  print_fatal(0, "XML-RPC Fault: %s (%d)", fault_text(env).c_str(), env.fault_code);
}

unique_value rpc_call(xmlrpc_env* env, xmlrpc_client* client, const std::string& url,
                      const char* method, xmlrpc_value* params) {
  xmlrpc_env_clean(env);
  xmlrpc_env_init(env);
  xmlrpc_value* result = nullptr;
  if (params == nullptr) {
    xmlrpc_client_call2f(env, client, url.c_str(), method, &result, "()");
  } else {
    // A prebuilt parameter array travels as it is through call2, which
    // wants the server as a record of its own.
    unique_server_info server(xmlrpc_server_info_new(env, url.c_str()));
    if (env->fault_occurred) return nullptr;
    xmlrpc_client_call2(env, client, server.get(), method, params, &result);
  }
  if (env->fault_occurred) return nullptr;
  return unique_value(result);
}

unique_value rpc_call_or_fatal(xmlrpc_env* env, xmlrpc_client* client, const std::string& url,
                               const char* method, xmlrpc_value* params) {
  unique_value result = rpc_call(env, client, url, method, params);
  if (env->fault_occurred && !stop_requested.load()) rpc_fault_fatal(*env);
  return result;
}

}  // namespace tarnstock
