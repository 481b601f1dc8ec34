#include "controller/report_dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xmlrpc-c/base.h>

#include <memory>
#include <string>

#include "common/captured_output.h"
#include "common/diagnostics.h"
#include "common/protocol.h"

namespace tarnstock {
namespace {

constexpr int S = endpoint_source;
constexpr int D = endpoint_destination;

// Two prepared flows (remote ids 10/20 and 11/21) of a test with two flows,
// and flow slot 2 outside the test but carrying ids. Only the begin column
// is shown, so rows stay short.
class ReportDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    set_program_name("tarnstock");
    controller_state_set_defaults(state);
    state.settings.num_flows = 2;
    state.settings.running_flows = 2;
    state.flows[0].remote_flow_id = {10, 20};
    state.flows[1].remote_flow_id = {11, 21};
    state.flows[2].remote_flow_id = {12, 22};
    for (auto& column : state.columns.columns) {
      column.visible = column.column_number <= column_begin;
    }
  }

  static report_record report(int32_t id, int endpoint, int32_t type, int64_t begin_seconds) {
    report_record r;
    r.id = id;
    r.endpoint = endpoint;
    r.type = type;
    r.begin = {begin_seconds, 0};
    r.end = {begin_seconds + 1, 0};
    return r;
  }

  // Dispatches and returns what was written to standard output and error.
  std::string dispatch(const report_record& r) {
    std::string err;
    const std::string written = captured_output(STDOUT_FILENO, [&] {
      err = captured_output(STDERR_FILENO, [&] { report_dispatch(state, r); });
    });
    return written + err;
  }

  std::unique_ptr<controller_state> owner = std::make_unique<controller_state>();
  controller_state& state = *owner;
};

TEST_F(ReportDispatch, FindsTheFlowByIdAtTheReportsEndpoint) {
  const struct {
    int32_t id;
    int endpoint;
    int flow;
  } cases[] = {
      {10, S, 0},
      {20, D, 0},
      {11, S, 1},
      {21, D, 1},
      // No flow found:
      {20, S, -1},  // a destination's id at the source
      {12, S, -1},  // a slot outside the test
      {10, 2, -1},  // no such endpoint
      {-1, S, -1},  // never prepared slots hold -1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report_find_flow(state, report(c.id, c.endpoint, report_kind_interval, 5)), c.flow)
        << c.id << " " << c.endpoint;
  }
}

TEST_F(ReportDispatch, IntervalReportsPrintRowsFromTheFirstReportTime) {
  EXPECT_EQ(dispatch(report(21, D, report_kind_interval, 50)),
            "# ID  begin\n#       [s]\nD  1  0.000\n");
  EXPECT_EQ(dispatch(report(21, D, report_kind_interval, 52)), "D  1  2.000\n");
  EXPECT_EQ(state.flows[1].first_report_begin[D].seconds, 50);
  EXPECT_EQ(state.flows[1].first_report_begin[S].seconds, 0);

  // A final report that comes first sets the time too.
  EXPECT_EQ(dispatch(report(10, S, report_kind_final, 40)), "");
  EXPECT_EQ(dispatch(report(10, S, report_kind_interval, 41)), "S  0  1.000\n");
  EXPECT_EQ(state.columns.row_count, 3);
}

TEST_F(ReportDispatch, FinalReportsAreStoredReplacedAndCountedOncePerFlow) {
  report_record first = report(10, S, report_kind_final, 5);
  first.bytes_written = 1;
  report_record second = first;
  second.bytes_written = 2;

  EXPECT_EQ(dispatch(first), "");
  ASSERT_NE(state.flows[0].stored_final_report[S], nullptr);
  EXPECT_TRUE(state.flows[0].ended[S]);
  EXPECT_EQ(state.settings.running_flows, 2);

  EXPECT_EQ(dispatch(second), "");
  EXPECT_EQ(state.flows[0].stored_final_report[S]->bytes_written, 2u);
  EXPECT_EQ(state.settings.running_flows, 2);

  EXPECT_EQ(dispatch(report(20, D, report_kind_final, 5)), "");
  EXPECT_EQ(state.settings.running_flows, 1);
  EXPECT_EQ(dispatch(report(20, D, report_kind_final, 6)), "");
  EXPECT_EQ(state.settings.running_flows, 1);
  EXPECT_EQ(state.flows[0].stored_final_report[D]->begin.seconds, 6);
  EXPECT_EQ(state.columns.row_count, 0);

  // An endpoint the stop phase already ended counts no more; neither does a
  // flow once running_flows is 0.
  state.flows[1].ended[S] = true;
  state.settings.running_flows = 0;
  EXPECT_EQ(dispatch(report(21, D, report_kind_final, 5)), "");
  EXPECT_EQ(state.settings.running_flows, 0);
  EXPECT_NE(state.flows[1].stored_final_report[D], nullptr);
}

TEST_F(ReportDispatch, ReportsOfNoFlowAreIgnoredWithOneWarning) {
  EXPECT_EQ(dispatch(report(99, S, report_kind_final, 5)),
            "tarnstock: warning: ignoring report for unknown flow id 99 at endpoint 0; further "
            "reports that match no flow are ignored silently\n");
  EXPECT_EQ(dispatch(report(12, D, report_kind_interval, 5)), "");
  EXPECT_EQ(dispatch(report(10, 7, report_kind_final, 5)), "");
  EXPECT_EQ(state.unmatched_reports, 3u);
  EXPECT_EQ(state.settings.running_flows, 2);
  EXPECT_EQ(state.columns.row_count, 0);
  for (const auto& flow : state.flows) {
    EXPECT_EQ(flow.stored_final_report[S], nullptr);
    EXPECT_EQ(flow.first_report_begin[S].seconds, 0);
  }
}

// get_reports replies built as the daemon builds them.
class ReportsReply : public ReportDispatch {
 protected:
  void SetUp() override {
    ReportDispatch::SetUp();
    xmlrpc_env_init(&env);
  }
  void TearDown() override { xmlrpc_env_clean(&env); }

  unique_value array() { return unique_value(xmlrpc_array_new(&env)); }
  void append(xmlrpc_value* to, xmlrpc_value* item) {
    xmlrpc_array_append_item(&env, to, item);
    xmlrpc_DECREF(item);
    ASSERT_FALSE(env.fault_occurred) << env.fault_string;
  }
  xmlrpc_value* build(const report_record& r) { return build_report(&env, r); }

  // Returns the more-flag; out gets standard output and error.
  bool handle(xmlrpc_value* reply, std::string& out) {
    bool more = false;
    std::string err;
    out = captured_output(STDOUT_FILENO, [&] {
      err = captured_output(STDERR_FILENO, [&] { more = reports_reply_dispatch(state, reply); });
    });
    out += err;
    return more;
  }

  xmlrpc_env env;
};

TEST_F(ReportsReply, DispatchesReadableReportsAndSkipsTheRest) {
  const unique_value reply = array();
  append(reply.get(), xmlrpc_int_new(&env, 1));
  append(reply.get(), build(report(10, S, report_kind_interval, 50)));
  append(reply.get(), xmlrpc_int_new(&env, 7));  // not a report
  // A report whose first struct lacks "type": skipped, and nothing of it,
  // not even its id or begin time, is used.
  append(reply.get(),
         xmlrpc_build_value(&env, "({s:i,s:i,s:i,s:i,s:i,s:i}{s:i,s:i,s:i,s:i})", "id", 11,
                            "endpoint", S, "begin_tv_sec", 60, "begin_tv_nsec", 0, "end_tv_sec", 61,
                            "end_tv_nsec", 0, "bytes_read_high", 0, "bytes_read_low", 0,
                            "bytes_written_high", 0, "bytes_written_low", 0));
  append(reply.get(), build(report(20, D, report_kind_final, 50)));

  std::string out;
  EXPECT_TRUE(handle(reply.get(), out));
  EXPECT_EQ(out, "# ID  begin\n#       [s]\nS  0  0.000\n");
  EXPECT_EQ(state.flows[1].first_report_begin[S].seconds, 0);
  EXPECT_NE(state.flows[0].stored_final_report[D], nullptr);
  EXPECT_EQ(state.unmatched_reports, 0u);
}

TEST_F(ReportsReply, FlagAloneEmptyArrayAndUnreadableFlag) {
  std::string out;
  const unique_value done = array();
  append(done.get(), xmlrpc_int_new(&env, 0));
  EXPECT_FALSE(handle(done.get(), out));
  EXPECT_EQ(out, "");

  const unique_value empty = array();
  EXPECT_FALSE(handle(empty.get(), out));
  EXPECT_EQ(out, "tarnstock: warning: empty array in get_reports reply\n");

  // A flag that is no int: an error, and the reports after it are not read.
  const unique_value bad_flag = array();
  append(bad_flag.get(), xmlrpc_string_new(&env, "1"));
  append(bad_flag.get(), build(report(10, S, report_kind_final, 50)));
  EXPECT_FALSE(handle(bad_flag.get(), out));
  EXPECT_EQ(out.rfind("tarnstock: error: XML-RPC fault: ", 0), 0u) << out;
  EXPECT_EQ(state.flows[0].stored_final_report[S], nullptr);

  const unique_value not_array(xmlrpc_int_new(&env, 0));
  EXPECT_FALSE(handle(not_array.get(), out));
  EXPECT_EQ(out.rfind("tarnstock: error: XML-RPC fault: ", 0), 0u) << out;
}

}  // namespace
}  // namespace tarnstock
