// Fuzzes the XML check that guards the XML-RPC library, together with the
// library itself: whatever the check accepts, the library must parse as a
// call and as a response without crashing, leaking or reading out of
// bounds. Small limits are tried too, so the size and depth checks see
// their edges.
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/protocol.h"
#include "common/xml_check.h"

namespace {

using namespace tarnstock;

void parse_with_library(const char* xml, size_t size) {
  {
    fault_state fault;
    const char* method = nullptr;
    xmlrpc_value* params = nullptr;
    xmlrpc_parse_call(&fault.env, xml, size, &method, &params);
    if (!fault.env.fault_occurred) {
      std::free(const_cast<char*>(method));
      xmlrpc_DECREF(params);
    }
  }
  fault_state fault;
  xmlrpc_value* result = nullptr;
  int fault_code = 0;
  const char* fault_string = nullptr;
  xmlrpc_parse_response2(&fault.env, xml, size, &result, &fault_code, &fault_string);
  if (fault.env.fault_occurred) return;
  if (fault_string != nullptr) std::free(const_cast<char*>(fault_string));
  if (result != nullptr) xmlrpc_DECREF(result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  std::string error;
  xml_check(document, xml_check_limits{size / 2, 6}, error);
  if (xml_check(document, xml_check_library_limits(), error)) {
    parse_with_library(document.data(), document.size());
  }
  return 0;
}
