#include "controller/rpc_client.h"

#include <cstddef>

#include "common/version_text.h"

namespace tarnstock {

void rpc_client_library_setup(xmlrpc_env* env) { xmlrpc_client_setup_global_const(env); }

void rpc_client_library_teardown() { xmlrpc_client_teardown_global_const(); }

unique_client rpc_client_create(xmlrpc_env* env) {
  // Zero is every curl parameter's default; the size passed tells the
  // library that no member after dont_advertise is given. The sizes are
  // what XMLRPC_CXPSIZE and XMLRPC_CPSIZE mean; those macros take a member's
  // offset through a null pointer, which is undefined behaviour.
  xmlrpc_curl_xportparms curl_parameters{};
  curl_parameters.dont_advertise = true;

  xmlrpc_clientparms parameters{};
  parameters.transport = "curl";
  parameters.transportparmsP = &curl_parameters;
  parameters.transportparm_size = offsetof(xmlrpc_curl_xportparms, dont_advertise) +
                                  sizeof curl_parameters.dont_advertise;
  constexpr size_t parameters_size =
      offsetof(xmlrpc_clientparms, transportparm_size) + sizeof parameters.transportparm_size;

  xmlrpc_client* client = nullptr;
  xmlrpc_client_create(env, XMLRPC_CLIENT_NO_FLAGS, client_application_name, tarnstock_version,
                       &parameters, parameters_size, &client);
  if (env->fault_occurred) return nullptr;
  return unique_client(client);
}

}  // namespace tarnstock
