#include "stop/daemon_call.h"

#include <signal.h>
#include <unistd.h>
#include <xmlrpc-c/client.h>

#include <memory>

#include "common/client_owner.h"
#include "common/protocol.h"
#include "common/version_text.h"

namespace tarnstock {

namespace {

struct server_info_free {
  void operator()(xmlrpc_server_info* info) const { xmlrpc_server_info_free(info); }
};
using unique_server_info = std::unique_ptr<xmlrpc_server_info, server_info_free>;

call_fault fault_of(const xmlrpc_env& env) {
  return call_fault{fault_text(env), env.fault_code};
}

// The client's interrupt flag. The library reads it through a plain int
// pointer whenever its wait for the transport wakes up; a signal handler may
// write an int of this kind, and the read happens after an opaque library
// call, so it is never cached across the signal.
int call_interrupted = 0;

void on_call_time_limit(int) { call_interrupted = 1; }

// Arms the alarm timer for one call and points the client's interrupt flag
// at call_interrupted; disarms the timer and restores the previous SIGALRM
// action on destruction. The signal also wakes the transport's pselect with
// EINTR, so the flag is seen at once even while curl waits for a connection
// that will never complete.
class call_time_limit {
 public:
  call_time_limit(xmlrpc_client* client, unsigned seconds) : client_(client) {
    call_interrupted = 0;
    struct sigaction action = {};
    action.sa_handler = on_call_time_limit;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the transport's wait must return when the limit passes.
    if (sigaction(SIGALRM, &action, &previous_) != 0) return;  // then unbounded
    armed_ = true;
    xmlrpc_client_set_interrupt(client_, &call_interrupted);
    alarm(seconds);
  }
  ~call_time_limit() {
    if (!armed_) return;
    alarm(0);
    xmlrpc_client_set_interrupt(client_, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }
  call_time_limit(const call_time_limit&) = delete;
  call_time_limit& operator=(const call_time_limit&) = delete;

 private:
  xmlrpc_client* client_;
  struct sigaction previous_ = {};
  bool armed_ = false;
};

// Creates a client with no flags and the default parameters.
unique_client client_create(xmlrpc_env* env) {
  xmlrpc_client* client = nullptr;
  xmlrpc_client_create(env, 0, client_application_name, tarnstock_version, nullptr, 0, &client);
  if (env->fault_occurred) return nullptr;
  return unique_client(client);
}

void call_stop_flow(xmlrpc_env* env, xmlrpc_client* client, const char* url,
                    unsigned time_limit_seconds) {
  unique_server_info server(xmlrpc_server_info_new(env, url));
  if (env->fault_occurred) return;
  unique_value params(build_stop_flow_call(env, -1));
  if (env->fault_occurred) return;
  xmlrpc_value* result = nullptr;
  {
    call_time_limit limit(client, time_limit_seconds);
    xmlrpc_client_call2(env, client, server.get(), method_stop_flow, params.get(), &result);
  }
  if (result != nullptr) xmlrpc_DECREF(result);
}

}  // namespace

client_library::client_library() {
  fault_state global;
  xmlrpc_client_setup_global_const(&global.env);
  ready_ = !global.env.fault_occurred;
  if (!ready_) setup_fault_ = fault_of(global.env);
}

client_library::~client_library() {
  if (ready_) xmlrpc_client_teardown_global_const();
}

bool daemon_call_stop_all(const client_library& library, const char* url,
                          unsigned time_limit_seconds, call_fault& fault) {
  if (!library.ready()) {
    fault = library.setup_fault();
    return false;
  }
  fault_state state;
  unique_client client = client_create(&state.env);
  if (client != nullptr) call_stop_flow(&state.env, client.get(), url, time_limit_seconds);
  if (!state.env.fault_occurred) return true;
  fault = fault_of(state.env);
  return false;
}

}  // namespace tarnstock
