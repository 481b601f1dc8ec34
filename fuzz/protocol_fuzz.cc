// Fuzzes the protocol decoders on values as they arrive from the network:
// the input passes the XML check as every program's input does, is parsed
// as an XML-RPC call (its parameter array) and as an XML-RPC response (its
// result), and every decoder runs on what parses (protocol_decoders.h).
#include <string>
#include <string_view>

#include "common/xml_check.h"
#include "fuzz/protocol_decoders.h"
#include "fuzz/xml_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnstock;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (!xml_check(xml, xml_check_library_limits(), error)) return 0;
  parse_as_call_and_response(xml, protocol_decode_everything);
  return 0;
}
