#include "controller/report_poll.h"

#include <xmlrpc-c/base.h>
#include <xmlrpc-c/client.h>

#include "common/diagnostics.h"
#include "common/protocol.h"
#include "controller/report_dispatch.h"

namespace tarnstock {

namespace {

// One get_reports call at url. Returns whether the daemon holds more.
bool daemon_fetch_reports(controller_state& state, xmlrpc_client* client, const char* url) {
  fault_state fault;
  xmlrpc_value* raw_reply = nullptr;
  xmlrpc_client_call2f(&fault.env, client, url, method_get_reports, &raw_reply, "()");
  if (fault.env.fault_occurred) {
    print_diagnostic(diag_error, 0, get_reports_fault_error, fault_text(fault.env).c_str(),
                     fault.env.fault_code);
    return false;
  }
  if (raw_reply == nullptr) return false;
  const unique_value reply(raw_reply);
  return reports_reply_dispatch(state, reply.get());
}

}  // namespace

void poll_reports(controller_state& state, xmlrpc_client* client) {
  for (const auto& daemon : state.daemons.daemons) {
    // A daemon sends at most 50 reports per reply and says when it holds
    // more; those are fetched at once, before the next daemon.
    while (daemon_fetch_reports(state, client, daemon->url.c_str())) {
    }
  }
}

}  // namespace tarnstock
