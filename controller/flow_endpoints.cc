#include "controller/flow_endpoints.h"

#include <xmlrpc-c/base.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/diagnostics.h"
#include "common/protocol.h"
#include "controller/daemon_calls.h"
#include "controller/stop_requested.h"

namespace tarnstock {

// --- preparation ------------------------------------------------------------

namespace {

// Copies text into a fixed field, cut to what the field holds.
template <size_t size>
void field_copy(char (&field)[size], const std::string& text) {
  const size_t length = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

// One call about one endpoint of one flow: its add_flow_ call, or its
// stop_flow call.
struct endpoint_step {
  int32_t id = 0;
  endpoint_role endpoint = endpoint_destination;
};

// The preparation of all flows, lane by lane: each daemon's steps in flow
// order, destination before source, and the listening port each
// destination answered, which its source is told. A source waits for its
// destination, which may be on another daemon. The first fault ends the
// handing out of calls; the calls in progress still end and are recorded,
// so that the stop phase knows every endpoint a daemon may have made.
struct preparation_run {
  controller_state& state;
  std::vector<std::vector<endpoint_step>> steps;  // [lane]
  std::vector<size_t> next_step;                  // [lane]
  std::vector<int32_t> listen_port;               // [flow], as its destination answered
  std::vector<bool> destination_made;             // [flow]: its destination has answered
  bool stopped = false;
  bool faulted = false;
  int fault_code = 0;
  std::string fault_text;
};

void preparation_fault(preparation_run& run, int code, const std::string& text) {
  if (run.faulted) return;
  run.faulted = true;
  run.fault_code = code;
  run.fault_text = text;
}

void preparation_fault(preparation_run& run, const xmlrpc_env& env) {
  preparation_fault(run, env.fault_code, env.fault_string != nullptr ? env.fault_string : "");
}

// The call of step. From the moment the call is sent the endpoint counts as
// prepared under the flow id sent, by which the daemon names it, so that
// the stop phase reaches an endpoint the daemon may have made whatever
// becomes of the call; the reply's flow id replaces it.
bool step_call(preparation_run& run, const endpoint_step& step, lane_call& call) {
  controller_state& state = run.state;
  controller_flow& flow = state.flows[static_cast<size_t>(step.id)];
  const flow_params settings = endpoint_call_settings(flow, step.endpoint, step.id, state.settings);
  source_target target;
  const source_target* sent_target = nullptr;
  if (step.endpoint == endpoint_source) {
    field_copy(target.destination_address, flow.endpoint[endpoint_destination].data_address);
    target.destination_port = run.listen_port[static_cast<size_t>(step.id)];
    target.late_connect = flow.late_connect ? 1 : 0;
    sent_target = &target;
  }
  fault_state fault;
  call.params.reset(
      build_add_flow_call(&fault.env, settings, sent_target, state.settings.dump_prefix.c_str()));
  if (fault.env.fault_occurred) {
    preparation_fault(run, fault.env);
    return false;
  }
  flow.remote_flow_id[step.endpoint] = settings.flow_id;
  call.url = flow.endpoint[step.endpoint].target->url;
  call.method =
      step.endpoint == endpoint_source ? method_add_flow_source : method_add_flow_destination;
  call.limits = start_call_limits();
  return true;
}

bool preparation_next_call(preparation_run& run, size_t lane, lane_call& call) {
  if (run.faulted || run.stopped || stop_requested.load()) return false;
  if (run.next_step[lane] == run.steps[lane].size()) return false;
  const endpoint_step& step = run.steps[lane][run.next_step[lane]];
  // A source is told its destination's port, so it waits for that reply.
  if (step.endpoint == endpoint_source && !run.destination_made[static_cast<size_t>(step.id)]) {
    return false;
  }
  return step_call(run, step, call);
}

void step_reply_take(preparation_run& run, const endpoint_step& step, xmlrpc_value* reply) {
  controller_flow& flow = run.state.flows[static_cast<size_t>(step.id)];
  endpoint_info& info = flow.endpoint[step.endpoint];
  fault_state fault;
  if (step.endpoint == endpoint_destination) {
    destination_reply listening;
    decode_destination_reply(&fault.env, reply, listening);
    if (fault.env.fault_occurred) return preparation_fault(run, fault.env);
    flow.remote_flow_id[endpoint_destination] = listening.flow_id;
    info.real_send_buffer_size = listening.real_listen_send_buffer_size;
    info.real_read_buffer_size = listening.real_listen_read_buffer_size;
    run.listen_port[static_cast<size_t>(step.id)] = listening.listen_data_port;
    run.destination_made[static_cast<size_t>(step.id)] = true;
    return;
  }
  source_reply connected;
  decode_source_reply(&fault.env, reply, connected);
  if (fault.env.fault_occurred) return preparation_fault(run, fault.env);
  flow.remote_flow_id[endpoint_source] = connected.flow_id;
  info.real_send_buffer_size = connected.real_send_buffer_size;
  info.real_read_buffer_size = connected.real_read_buffer_size;
}

void preparation_call_ended(preparation_run& run, size_t lane, rpc_outcome& outcome) {
  const endpoint_step step = run.steps[lane][run.next_step[lane]++];
  if (start_call_stopped(outcome)) {
    run.stopped = true;
  } else if (outcome.kind == rpc_outcome_fault) {
    preparation_fault(run, outcome.fault_code, outcome.fault_text);
  } else {
    step_reply_take(run, step, outcome.result.get());
  }
}

}  // namespace

flow_params endpoint_call_settings(const controller_flow& flow, endpoint_role endpoint, int32_t id,
                                   const run_settings& settings) {
  flow_params sent = flow.settings[endpoint];
  field_copy(sent.bind_address, flow.endpoint[endpoint].data_address);
  sent.flow_id = id;
  sent.reporting_interval = flow.final_only ? 0 : settings.reporting_interval;
  sent.shutdown = flow.shutdown ? 1 : 0;
  sent.byte_counting = flow.byte_counting ? 1 : 0;
  // The seed travels as the int with the same bits.
  sent.random_seed = static_cast<int32_t>(flow.random_seed);
  return sent;
}

bool flows_prepare(controller_state& state) {
  if (stop_requested.load()) return false;
  preparation_run run{state, {}, {}, {}, {}, false, false, 0, {}};
  const auto lanes = endpoint_daemon_index(state);
  run.steps.resize(state.daemons.daemons.size());
  run.next_step.assign(run.steps.size(), 0);
  run.listen_port.assign(lanes.size(), 0);
  run.destination_made.assign(lanes.size(), false);
  for (size_t id = 0; id < lanes.size(); ++id) {
    for (const endpoint_role endpoint : {endpoint_destination, endpoint_source}) {
      const long lane = lanes[id][endpoint];
      if (lane < 0) {
        print_fatal(0, "flow %zu has an endpoint without a daemon", id);
      }
      run.steps[static_cast<size_t>(lane)].push_back({static_cast<int32_t>(id), endpoint});
    }
  }
  lane_work work;
  work.next_call = [&run](size_t lane, lane_call& call) {
    return preparation_next_call(run, lane, call);
  };
  work.call_ended = [&run](size_t lane, rpc_outcome& outcome) {
    preparation_call_ended(run, lane, outcome);
  };
  std::string error;
  if (!lanes_run(run.steps.size(), work, error)) preparation_fault(run, rpc_fault_network, error);
  if (run.faulted && !stop_requested.load()) {
    run_fault_fatal(state, run.fault_code, run.fault_text.c_str());
  }
  return !run.stopped && !stop_requested.load();
}

// --- the stop ---------------------------------------------------------------

namespace {

// Whether the endpoint is to be told to stop; marks it ended. A failure to
// stop the source (the flow already gone, its daemon unreachable) does not
// keep the destination from being stopped.
bool endpoint_stop_due(controller_flow& flow, endpoint_role endpoint) {
  if (flow.remote_flow_id[endpoint] == -1 || flow.ended[endpoint]) return false;
  flow.ended[endpoint] = true;
  return true;
}

}  // namespace

void flows_stop(controller_state& state) {
  const auto lanes = endpoint_daemon_index(state);
  std::vector<std::vector<endpoint_step>> steps(state.daemons.daemons.size());
  std::vector<size_t> next_step(steps.size(), 0);
  for (int32_t id = 0; id < state.settings.num_flows; ++id) {
    controller_flow& flow = state.flows[static_cast<size_t>(id)];
    if (flow.ended[endpoint_source] && flow.ended[endpoint_destination]) continue;
    for (const endpoint_role endpoint : {endpoint_source, endpoint_destination}) {
      const long lane = lanes[static_cast<size_t>(id)][endpoint];
      if (endpoint_stop_due(flow, endpoint) && lane >= 0) {
        steps[static_cast<size_t>(lane)].push_back({id, endpoint});
      }
    }
    if (state.settings.running_flows > 0) --state.settings.running_flows;
  }
  lane_work work;
  work.next_call = [&](size_t lane, lane_call& call) {
    while (next_step[lane] < steps[lane].size()) {
      const endpoint_step step = steps[lane][next_step[lane]++];
      const controller_flow& flow = state.flows[static_cast<size_t>(step.id)];
      const std::string& url = flow.endpoint[step.endpoint].target->url;
      // A URL that let a call run out of time is called no more.
      if (state.unanswered_urls.count(url) != 0) continue;
      fault_state fault;
      call.params.reset(build_stop_flow_call(&fault.env, flow.remote_flow_id[step.endpoint]));
      if (fault.env.fault_occurred) continue;
      call.url = url;
      call.method = method_stop_flow;
      call.limits = stop_call_limits();
      return true;
    }
    return false;
  };
  work.call_ended = [&](size_t lane, rpc_outcome& outcome) {
    if (!outcome.timed_out) return;
    const endpoint_step step = steps[lane][next_step[lane] - 1];
    const controller_flow& flow = state.flows[static_cast<size_t>(step.id)];
    state.unanswered_urls.insert(flow.endpoint[step.endpoint].target->url);
  };
  std::string error;
  lanes_run(steps.size(), work, error);  // the outcome of stop_flow is ignored
}

}  // namespace tarnstock
