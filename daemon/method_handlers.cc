#include "daemon/method_handlers.h"

#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "common/daemon_log.h"
#include "common/diagnostics.h"
#include "common/protocol.h"
#include "common/version_text.h"
#include "daemon/dump_prefix.h"
#include "daemon/flow_setup.h"
#include "daemon/report_queue.h"
#include "daemon/request_queue.h"
#include "daemon/worker_pool.h"

namespace tarnstock {

namespace {

// Connection threads of the HTTP server get the largest stack any method
// asks for. The library frees a parsed request recursively, so a deeply
// nested request within the 512 KiB size limit needs far more than the
// default stack; this size survives the worst case with room to spare.
constexpr size_t handler_stack_size = 16 * 1024 * 1024;

// Fault text of a hand-off that failed without the worker's word on it.
constexpr const char* hand_off_failed_text = "Could not hand the request to the worker thread";

// Text length of a UUID, without terminator.
constexpr size_t uuid_text_length = 36;

void set_fault(xmlrpc_env* env, int code, const char* text) {
  xmlrpc_env_set_fault(env, code, text);
}

bool not_negative(double value) { return value >= 0; }  // NaN is refused too

// The conditions every endpoint's settings must meet.
bool endpoint_settings_acceptable(const add_flow_call& call) {
  const flow_params& s = call.settings;
  return not_negative(s.write_delay) && not_negative(s.read_delay) &&
         not_negative(s.write_duration) && not_negative(s.read_duration) &&
         s.requested_send_buffer_size >= 0 && s.requested_read_buffer_size >= 0 &&
         s.maximum_block_size >= minimum_block_size &&
         call.bind_address.size() <= max_bind_address_length && s.write_rate >= 0 &&
         call.cc_alg.size() < cc_alg_size && s.num_extra_socket_options >= 0 &&
         s.num_extra_socket_options <= max_extra_socket_options &&
         call.extra_socket_option_count == s.num_extra_socket_options;
}

// The further conditions of a source endpoint's settings.
bool source_settings_acceptable(const add_flow_call& call) {
  return call.destination_address.size() <= max_destination_address_length &&
         call.target.destination_port >= 1 && call.target.destination_port <= 65535 &&
         static_cast<uint32_t>(call.settings.dscp) <= 255 &&
         not_negative(call.settings.reporting_interval);
}

void copy_text(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// Makes a fault of a call to the workers that failed (result -1): -500 with
// the worker's text. false then.
bool handed_off(xmlrpc_env* env, const rpc_request& request, int result) {
  if (result == 0) return true;
  set_fault(env, fault_request_failed,
            request.error.has_value() ? request.error->c_str() : hand_off_failed_text);
  return false;
}

// The daemon's UUID, made at the first call: one per daemon process.
const char* daemon_uuid() {
  static char text[uuid_text_length + 1] = {};
  static std::once_flag made;
  std::call_once(made, [] {
    uuid_t uuid;
    uuid_generate_time(uuid);
    uuid_unparse(uuid, text);
  });
  return text;
}

xmlrpc_value* build_add_flow_reply(xmlrpc_env* env, const rpc_request& request, bool source) {
  if (source) {
    source_reply reply;
    reply.flow_id = request.flow_id;
    reply.cc_alg = request.cc_alg;
    reply.real_send_buffer_size = request.real_send_buffer_size;
    reply.real_read_buffer_size = request.real_read_buffer_size;
    return build_source_reply(env, reply);
  }
  destination_reply reply;
  reply.flow_id = request.flow_id;
  reply.listen_data_port = request.listen_data_port;
  reply.real_listen_send_buffer_size = request.real_listen_send_buffer_size;
  reply.real_listen_read_buffer_size = request.real_listen_read_buffer_size;
  return build_destination_reply(env, reply);
}

xmlrpc_value* add_flow(xmlrpc_env* env, xmlrpc_value* params, bool source) {
  add_flow_call call;
  decode_add_flow_call(env, params, source, call);
  if (env->fault_occurred) return nullptr;
  dump_prefix_replace(call.dump_prefix);

  if (!endpoint_settings_acceptable(call) || (source && !source_settings_acceptable(call))) {
    set_fault(env, fault_settings_incorrect, settings_incorrect_text);
    return nullptr;
  }
  auto request = std::make_unique<rpc_request>();
  request->settings = call.settings;
  // A destination accepts any reporting interval. One that is negative or
  // not a number can schedule no report, and would make one every cycle:
  // it asks for final reports only, like 0.
  if (!(request->settings.reporting_interval > 0)) request->settings.reporting_interval = 0;
  switch (decode_extra_socket_options(env, call.extra_socket_options.get(),
                                      call.settings.num_extra_socket_options, request->settings)) {
    case extra_options_ok:
      break;
    case extra_options_too_long:
      set_fault(env, fault_settings_incorrect, option_too_long_text);
      return nullptr;
    case extra_options_fault:
      return nullptr;
  }
  copy_text(request->settings.cc_alg, sizeof request->settings.cc_alg, call.cc_alg);
  copy_text(request->settings.bind_address, sizeof request->settings.bind_address,
            call.bind_address);
  if (source) {
    request->target = call.target;
    copy_text(request->target.destination_address, sizeof request->target.destination_address,
              call.destination_address);
  }
  // Made on this thread: a large block takes a while to allocate and fill,
  // and the worker serves every flow in the meantime.
  if (!flow_prepare_buffers(*request)) {
    set_fault(env, fault_request_failed, request->error->c_str());
    return nullptr;
  }
  // Names are resolved here too, and a source's capture started: a slow
  // resolver then holds up this call only, never the worker.
  flow_resolve_names(*request, source);
  const request_type type = source ? request_add_source : request_add_destination;
  if (!handed_off(env, *request, worker_pool_add_flow(daemon_workers(), *request, type))) {
    return nullptr;
  }
  return build_add_flow_reply(env, *request, source);
}

xmlrpc_value* start_flows(xmlrpc_env* env, xmlrpc_value* params) {
  const int32_t start_timestamp = decode_start_flows_call(env, params);
  if (env->fault_occurred) return nullptr;
  auto request = std::make_unique<rpc_request>();
  request->start_timestamp = start_timestamp;
  if (!handed_off(env, *request, worker_pool_start_flows(daemon_workers(), *request))) {
    return nullptr;
  }
  return xmlrpc_int_new(env, 0);
}

xmlrpc_value* stop_flow(xmlrpc_env* env, xmlrpc_value* params) {
  const int32_t flow_id = decode_stop_flow_call(env, params);
  if (env->fault_occurred) return nullptr;
  auto request = std::make_unique<rpc_request>();
  request->flow_id = flow_id;
  if (!handed_off(env, *request, worker_pool_stop_flow(daemon_workers(), *request))) {
    return nullptr;
  }
  return xmlrpc_array_new(env);
}

xmlrpc_value* get_status(xmlrpc_env* env, xmlrpc_value*) {
  rpc_request request;
  status_reply reply;
  if (!handed_off(env, request,
                  worker_pool_status(daemon_workers(), reply.started, reply.num_flows))) {
    return nullptr;
  }
  reply.dropped_interval_reports = report_queue_dropped();
  reply.dropped_known = true;
  return build_status_reply(env, reply);
}

xmlrpc_value* get_uuid(xmlrpc_env* env, xmlrpc_value*) {
  return build_uuid_reply(env, daemon_uuid());
}

xmlrpc_value* get_version(xmlrpc_env* env, xmlrpc_value*) {
  struct utsname system {};
  if (uname(&system) != 0) {
    log_write(LOG_WARNING, "uname() failed %s", std::strerror(errno));
    log_close();
    _exit(EXIT_FAILURE);  // other threads run on; no static destructors
  }
  version_reply reply;
  reply.version = tarnstock_version;
  reply.api_version = api_version;
  reply.os_name = system.sysname;
  reply.os_release = system.release;
  return build_version_reply(env, reply);
}

xmlrpc_value* get_reports(xmlrpc_env* env, xmlrpc_value*) {
  int32_t more = 0;
  const report_chain reports = take_reports(more);
  unique_value result(xmlrpc_array_new(env));
  if (env->fault_occurred) return nullptr;
  unique_value flag(xmlrpc_int_new(env, more));
  if (env->fault_occurred) return nullptr;
  xmlrpc_array_append_item(env, result.get(), flag.get());
  for (report_node* node = reports.get(); node != nullptr && !env->fault_occurred;
       node = node->next) {
    unique_value report(build_report(env, node->record));
    if (!env->fault_occurred) xmlrpc_array_append_item(env, result.get(), report.get());
  }
  // The reports go back to the queue here, delivered or not.
  return env->fault_occurred ? nullptr : result.release();
}

// Runs a method body so that no exception reaches the library. Returns the
// result, or none with the fault set in env.
template <typename Body>
xmlrpc_value* run_guarded(xmlrpc_env* env, Body body) {
  xmlrpc_value* result = nullptr;
  try {
    result = body();
  } catch (const std::exception& error) {
    if (!env->fault_occurred) set_fault(env, fault_request_failed, error.what());
  }
  if (env->fault_occurred && result != nullptr) {
    xmlrpc_DECREF(result);
    result = nullptr;
  }
  return result;
}

// The library's method signature for each method; each logs the fault that
// a failed call leaves.
xmlrpc_value* handle_add_flow_destination(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  xmlrpc_value* result = run_guarded(env, [&] { return add_flow(env, params, false); });
  if (env->fault_occurred) {
    log_write(LOG_WARNING, "method add_flow_destination failed: %s", env->fault_string);
  }
  return result;
}

xmlrpc_value* handle_add_flow_source(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  xmlrpc_value* result = run_guarded(env, [&] { return add_flow(env, params, true); });
  if (env->fault_occurred)
    log_write(LOG_WARNING, "method add_flow_source failed: %s", env->fault_string);
  return result;
}

xmlrpc_value* handle_start_flows(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  xmlrpc_value* result = run_guarded(env, [&] { return start_flows(env, params); });
  if (env->fault_occurred)
    log_write(LOG_WARNING, "method start_flows failed: %s", env->fault_string);
  return result;
}

xmlrpc_value* handle_get_reports(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  xmlrpc_value* result = run_guarded(env, [&] { return get_reports(env, params); });
  if (env->fault_occurred)
    log_write(LOG_WARNING, "method get_reports failed: %s", env->fault_string);
  return result;
}

xmlrpc_value* handle_stop_flow(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  xmlrpc_value* result = run_guarded(env, [&] { return stop_flow(env, params); });
  if (env->fault_occurred) log_write(LOG_WARNING, "method stop_flow failed: %s", env->fault_string);
  return result;
}

xmlrpc_value* handle_get_version(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  xmlrpc_value* result = run_guarded(env, [&] { return get_version(env, params); });
  if (env->fault_occurred)
    log_write(LOG_WARNING, "method get_version failed: %s", env->fault_string);
  return result;
}

xmlrpc_value* handle_get_status(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  xmlrpc_value* result = run_guarded(env, [&] { return get_status(env, params); });
  if (env->fault_occurred)
    log_write(LOG_WARNING, "method get_status failed: %s", env->fault_string);
  return result;
}

xmlrpc_value* handle_get_uuid(xmlrpc_env* env, xmlrpc_value* params, void*, void*) {
  xmlrpc_value* result = run_guarded(env, [&] { return get_uuid(env, params); });
  if (env->fault_occurred) log_write(LOG_WARNING, "Method get_uuid failed: %s", env->fault_string);
  return result;
}

}  // namespace

void register_method_handlers(xmlrpc_registry* registry) {
  const struct {
    const char* name;
    xmlrpc_method2 function;
  } methods[] = {
      {method_add_flow_destination, handle_add_flow_destination},
      {method_add_flow_source, handle_add_flow_source},
      {method_start_flows, handle_start_flows},
      {method_get_reports, handle_get_reports},
      {method_stop_flow, handle_stop_flow},
      {method_get_version, handle_get_version},
      {method_get_status, handle_get_status},
      {method_get_uuid, handle_get_uuid},
  };
  xmlrpc_env env;
  xmlrpc_env_init(&env);
  for (const auto& method : methods) {
    xmlrpc_method_info3 info{};
    info.methodName = method.name;
    info.methodFunction = method.function;
    info.serverInfo = nullptr;
    info.stackSize = handler_stack_size;
    xmlrpc_registry_add_method3(&env, registry, &info);
    if (env.fault_occurred) {
      print_fatal(0, "XML-RPC Fault: %s (%d)", env.fault_string, env.fault_code);
    }
  }
  xmlrpc_env_clean(&env);
}

}  // namespace tarnstock
