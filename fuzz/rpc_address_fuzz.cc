// Fuzzes split_rpc_address on any address text (up to a NUL), and the stop
// tool's use of it. The host part must lie inside the caller's text and
// hold no port; a host that is not IPv6 holds no colon.
#include <cstring>
#include <string>

#include "common/rpc_address.h"
#include "fuzz/fuzz_support.h"
#include "stop/stop_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnstock;
  const std::string original(reinterpret_cast<const char*>(data), size);
  std::string text = original.c_str();  // what a C caller sees: up to the first NUL
  const size_t length = text.size();
  char* const begin = text.data();
  char* address = begin;
  int port = default_rpc_port;
  bool ipv6 = false;
  split_rpc_address(address, port, ipv6);
  fuzz_require(address == begin || address == begin + 1, "the host starts at the text or after [");
  const size_t host_length = std::strlen(address);
  fuzz_require(address + host_length <= begin + length, "the host ends inside the text");
  fuzz_require(std::strchr(address, ']') == nullptr, "the host holds no bracket");
  if (!ipv6) fuzz_require(std::strchr(address, ':') == nullptr, "a host without IPv6 has no colon");
  if (std::strchr(original.c_str(), ':') == nullptr &&
      std::strchr(original.c_str(), ']') == nullptr) {
    fuzz_require(port == default_rpc_port && !ipv6, "a plain host keeps the default port");
  }

  const stop_target target = stop_target_from_address(original.c_str());
  fuzz_require(target.host == address, "the stop tool splits the same way");
  fuzz_require(target.port == port && target.ipv6 == ipv6, "the stop tool reads the same port");
  fuzz_require(target.port_valid == (port >= 1 && port <= 65535), "the port check is exact");
  fuzz_require(target.url.starts_with("http://") && target.url.ends_with("/RPC2"),
               "the URL has its frame");
  return 0;
}
