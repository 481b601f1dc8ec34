/*
 * Links flow endpoints to the daemons behind their RPC URLs. daemons_discover walks the registry,
 * decodes, shortens and escapes each UUID reply, and passes the text to daemons_assign, which
 * fills daemon_entry wherever an endpoint's target pointer matches. Endpoints must therefore have
 * their targets set before discovery runs.
 */
#include "controller/control_registry.h"

#include <new>

#include "common/diagnostics.h"
#include "common/protocol.h"
#include "common/rpc_address.h"
#include "common/text_escape.h"
#include "controller/controller_state.h"
#include "controller/daemon_calls.h"
#include "controller/stop_requested.h"

namespace tarnstock {

control_target& registry_find_or_add(control_registry& registry, const std::string& url,
                                     const std::string& host, uint16_t port) {
  for (const std::unique_ptr<control_target>& target : registry.targets) {
    if (target->url == url) return *target;
  }
  registry.targets.push_back(std::make_unique<control_target>(control_target{url, host, port}));
  return *registry.targets.back();
}

control_target& registry_local_target(control_registry& registry) {
  return registry_find_or_add(registry, rpc_url(loopback_host_name, default_rpc_port, false),
                              loopback_host_name, default_rpc_port);
}

namespace {

daemon_record& daemon_find_or_add(daemon_list& list, const control_target& target,
                                  const std::string& server_uuid) {
  for (const std::unique_ptr<daemon_record>& known : list.daemons) {
    if (known->server_uuid == server_uuid) return *known;
  }
  auto added = std::make_unique<daemon_record>();
  added->server_uuid = server_uuid;
  added->url = target.url;
  list.daemons.push_back(std::move(added));
  return *list.daemons.back();
}

}  // namespace

void daemons_assign(controller_state& state, const control_target& target,
                    const std::string& server_uuid) {
  // The record is looked up only for an endpoint that needs one, so a
  // registry entry that no flow of the test uses adds no daemon.
  for (int32_t id = 0; id < state.settings.num_flows; ++id) {
    for (endpoint_info& endpoint : state.flows[static_cast<size_t>(id)].endpoint) {
      // Targets are compared by address, so the caller must pass the registry's own entry, not a
      // copy. Endpoints already assigned are skipped, which makes a repeated call harmless.
      if (endpoint.target != &target || endpoint.daemon_entry != nullptr) continue;
      endpoint.daemon_entry = &daemon_find_or_add(state.daemons, target, server_uuid);
    }
  }
}

bool daemons_discover(controller_state& state, rpc_client& client) {
  for (const std::unique_ptr<control_target>& target : state.registry.targets) {
    if (stop_requested.load()) return false;
    const rpc_outcome reply = rpc_call_or_fatal(state, client, target->url, method_get_uuid);
    // rpc_call_or_fatal returns either success or abandoned, so past this line the reply is a
    // successful one.
    if (reply.kind == rpc_outcome_abandoned) return false;
    fault_state fault;
    std::string server_uuid;
    decode_uuid_reply(&fault.env, reply.result.get(), server_uuid);
    if (fault.env.fault_occurred) run_fault_fatal(state, fault.env);
    // Cutting comes before escaping, so no escape sequence is split. A 45-character UUID keeps its
    // first 39, and daemons are told apart by that shortened text.
    if (server_uuid.size() > max_server_uuid_length) server_uuid.resize(max_server_uuid_length);
    try {
      // Kept escaped, like every text a daemon sends.
      daemons_assign(state, *target, text_escape(server_uuid));
    } catch (const std::bad_alloc&) {
      print_fatal(0, "could not allocate memory for daemon");
    }
  }
  return true;
}

}  // namespace tarnstock
