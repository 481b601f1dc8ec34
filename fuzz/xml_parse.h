// Parsing fuzz input with the XML-RPC library the way the programs do: as a
// call (the daemon's side) and as a response (the clients' side). Shared by
// the targets that feed XML text to the library.
//
// Thread safety: one fuzz thread.
#pragma once

#include <xmlrpc-c/base.h>

#include <cstdlib>
#include <string_view>

#include "common/protocol.h"

namespace tarnstock {

// Parses xml as a call and as a response and hands each value that parses
// (the call's parameter array, the response's result) to use, which must
// not keep it. A fault response is parsed and released without use.
template <typename use_value>
void parse_as_call_and_response(std::string_view xml, use_value use) {
  {
    fault_state fault;
    const char* method = nullptr;
    xmlrpc_value* params = nullptr;
    xmlrpc_parse_call(&fault.env, xml.data(), xml.size(), &method, &params);
    if (!fault.env.fault_occurred) {
      std::free(const_cast<char*>(method));
      const unique_value owner(params);
      use(params);
    }
  }
  fault_state fault;
  xmlrpc_value* result = nullptr;
  int fault_code = 0;
  const char* fault_string = nullptr;
  xmlrpc_parse_response2(&fault.env, xml.data(), xml.size(), &result, &fault_code, &fault_string);
  if (fault.env.fault_occurred) return;
  if (fault_string != nullptr) {
    std::free(const_cast<char*>(fault_string));
    return;
  }
  const unique_value owner(result);
  use(result);
}

}  // namespace tarnstock
