// Fuzzes the protocol decoders on values as they arrive from the network:
// the input passes the XML check as every program's input does, is parsed
// as an XML-RPC call (its parameter array) and as an XML-RPC response (its
// result), and every decoder runs on what parses (protocol_decoders.h).
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/protocol.h"
#include "common/xml_check.h"
#include "fuzz/protocol_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnstock;
  const char* xml = reinterpret_cast<const char*>(data);
  std::string error;
  if (!xml_check(std::string_view(xml, size), xml_check_library_limits(), error)) return 0;
  {
    fault_state fault;
    const char* method = nullptr;
    xmlrpc_value* params = nullptr;
    xmlrpc_parse_call(&fault.env, xml, size, &method, &params);
    if (!fault.env.fault_occurred) {
      std::free(const_cast<char*>(method));
      const unique_value owner(params);
      protocol_decode_everything(params);
    }
  }
  fault_state fault;
  xmlrpc_value* result = nullptr;
  int fault_code = 0;
  const char* fault_string = nullptr;
  xmlrpc_parse_response2(&fault.env, xml, size, &result, &fault_code, &fault_string);
  if (fault.env.fault_occurred) return 0;
  if (fault_string != nullptr) {
    std::free(const_cast<char*>(fault_string));
    return 0;
  }
  const unique_value owner(result);
  protocol_decode_everything(result);
  return 0;
}
