#include "controller/control_registry.h"

#include "common/protocol.h"
#include "common/rpc_address.h"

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

}  // namespace tarnstock
