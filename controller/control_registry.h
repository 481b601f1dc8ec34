// The controller's view of the daemons it talks to: the registry of RPC
// endpoints (control_target, one per distinct URL, filled while the command
// line is read) and the list of daemon processes (daemon_record, one per
// server UUID, filled when the daemons are discovered). Two URLs that reach
// the same daemon share one daemon_record. Both containers own their entries;
// flows hold plain pointers into them, which stay valid because entries are
// never moved or removed before the end of the run.
//
// Discovery asks every RPC endpoint of the registry for its daemon's server
// UUID, and gives each flow endpoint the daemon_record of the daemon behind
// its RPC endpoint. Daemons are told apart by their UUID alone, so two URLs
// that reach one daemon (two names or addresses of its host) give one
// record, kept under the URL by which it was found first. The daemon list
// keeps the order of discovery.
//
// Thread safety: the controller is single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnstock {

struct controller_state;
struct rpc_client;

// Limits of the texts the controller keeps, in characters.
constexpr size_t max_rpc_url_length = 999;
constexpr size_t max_control_host_length = 256;
constexpr size_t max_server_uuid_length = 39;
constexpr size_t max_os_text_length = 256;  // os_name and os_release keep this much

// The host name of the local host used as the default test address and
// control host.
constexpr const char* loopback_host_name = "localhost";

// One RPC endpoint: where the XML-RPC calls for some flow endpoints go.
struct control_target {
  std::string url;           // "http://HOST:PORT/RPC2", at most 999 characters
  std::string control_host;  // the host part, at most 256 characters
  uint16_t control_port = 0;
};

// One daemon process, told apart from others by its server UUID.
struct daemon_record {
  std::string server_uuid;  // at most 39 characters
  std::string version;      // its program version, as get_version sent it
  int32_t api_version = 0;
  std::string os_name;            // first 256 bytes kept, as sent: escape before printing
  std::string os_release;         // first 256 bytes kept, as sent: escape before printing
  std::string url;                // URL of the control_target under which it was first found
  bool dropped_known = false;     // its get_status at the start counted dropped reports
  uint64_t dropped_at_start = 0;  // interval reports it had dropped by then, for a full queue
};

// The RPC endpoints in order of first appearance, each URL once.
struct control_registry {
  std::vector<std::unique_ptr<control_target>> targets;
};

// The daemons in order of discovery.
struct daemon_list {
  std::vector<std::unique_ptr<daemon_record>> daemons;
};

// The entry with this URL; a new one with url, host and port is appended when
// there is none. An existing entry is returned unchanged. The reference stays
// valid for the registry's lifetime. Throws std::bad_alloc when memory runs
// out.
control_target& registry_find_or_add(control_registry& registry, const std::string& url,
                                     const std::string& host, uint16_t port);

// The entry of the local host on the default port, added when first needed.
control_target& registry_local_target(control_registry& registry);

// Gives every endpoint of flows 0 to num_flows-1 that uses target and has
// no daemon yet the record with server_uuid, appending one (url := the
// target's URL) when the list has none. Throws std::bad_alloc when memory
// runs out.
void daemons_assign(controller_state& state, const control_target& target,
                    const std::string& server_uuid);

// Calls get_uuid at every RPC endpoint in registry order and assigns the
// daemons found. A fault is fatal. Returns false, leaving the rest
// undiscovered, when a stop is requested.
bool daemons_discover(controller_state& state, rpc_client& client);

}  // namespace tarnstock
