// Fuzzes the XML check that guards the XML-RPC library, together with the
// library itself: whatever the check accepts, the library must parse as a
// call and as a response without crashing, leaking or reading out of
// bounds. Small limits are tried too, so the size and depth checks see
// their edges.
#include <string>
#include <string_view>

#include "common/xml_check.h"
#include "fuzz/xml_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnstock;
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  std::string error;
  xml_check(document, xml_check_limits{size / 2, 6}, error);
  if (xml_check(document, xml_check_library_limits(), error)) {
    parse_as_call_and_response(document, [](xmlrpc_value*) {});
  }
  return 0;
}
