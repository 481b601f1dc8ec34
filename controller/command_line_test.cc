/*
 * Runs whole command lines through command_line_read and compares what they leave behind with
 * tables of expected texts. A case is a line plus either settings named by key or the exact
 * failure message. The fixture resets one controller_state, splits the line into words and reads
 * it; run_setting and flow_setting then turn the named setting into text, so numbers, flags,
 * addresses and column sets all compare as strings. The last test also runs command_line_report
 * and captures what it writes to each standard stream.
 */
#include "controller/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/captured_output.h"
#include "common/diagnostics.h"
#include "controller/controller_state.h"

namespace tarnstock {
namespace {

// Flow ids start at 0, so -1 can't be mistaken for a flow.
constexpr int run = -1;  // "flow" of an expectation about the run as a whole
// S and D stand for the endpoints that the command lines write as "s" and "d", and serve as
// indexes into a flow's settings, endpoint and rate_text.
constexpr int S = endpoint_source;
constexpr int D = endpoint_destination;

// The format must take exactly one double. With "%g" trailing zeros vanish, so 10.0 becomes "10"
// and 0.05 stays "0.05"; only six significant digits are kept, and 1000000 would become "1e+06".
// Expected values have to be written in that form.
std::string text_of(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// The result has the form "letter:first:second", and the second parameter is printed even where
// the distribution was given only one: "-S s=16384" reads back as "C:16384:0".
std::string quantity_text(const traffic_spec& quantity) {
  // Indexed by the distribution's number, so the letters must stay in the order of that
  // enumeration; a new distribution needs its letter at the matching place.
  static constexpr char letters[] = "CNWUEPL";
  return std::string(1, letters[quantity.distribution]) + ":" + text_of("%g", quantity.param_one) +
         ":" + text_of("%g", quantity.param_two);
}

// Visible column ids as ranges, "0-4,10-12".
std::string visible_columns(const report_table& table) {
  std::string text;
  // Each pass that finds a visible column extends it to the end of its run and writes that run.
  // With columns 0 to 4 and 10 to 12 visible, the passes at 0 and 10 yield "0-4,10-12".
  for (int32_t id = 0; id < report_column_count; ++id) {
    if (!table.columns[id].visible) continue;
    // The run grows from id while the next column exists and is visible; the bound is tested
    // before the element is read, so a run may reach the last column.
    int32_t last = id;
    while (last + 1 < report_column_count && table.columns[last + 1].visible) ++last;
    // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict, a false
    // positive inside std::string) about "-" + std::to_string(last).
    if (!text.empty()) text += ',';
    text += std::to_string(id);
    // A run of one column is written as a bare number, as the "0" in "0,7-12".
    if (last > id) {
      text += '-';
      text += std::to_string(last);
    }
    // Jumps to the end of the run, and the loop's increment then moves past it. Without this,
    // "0-4" would be followed by "1-4", "2-4" and so on.
    id = last;
  }
  return text;
}

// Looks up a setting of the whole run by the key used in the tables. A key added to a table needs
// a line here.
std::string run_setting(const controller_state& state, std::string_view key) {
  const run_settings& settings = state.settings;
  if (key == "num_flows") return std::to_string(settings.num_flows);
  if (key == "reporting_interval") return text_of("%g", settings.reporting_interval);
  if (key == "print_to_screen") return std::to_string(settings.print_to_screen);
  if (key == "write_log_file") return std::to_string(settings.write_log_file);
  if (key == "dump_prefix") return settings.dump_prefix;
  if (key == "overwrite_log") return std::to_string(settings.overwrite_log);
  if (key == "throughput_mib") return std::to_string(settings.throughput_mib);
  if (key == "show_symbolic") return std::to_string(settings.show_symbolic);
  if (key == "stack_unit") return std::to_string(settings.stack_unit);
  // A path that was not given reads as "none". That tells "--log-file" without a name, which only
  // turns the log on, from "--log-file=out.log".
  if (key == "log_path") return settings.log_path.value_or("none");
  if (key == "json_path") return settings.json.path.value_or("none");
  if (key == "json_to_screen") return std::to_string(settings.json.to_screen);
  if (key == "columns") return visible_columns(state.columns);
  if (key == "throughput_unit") return state.columns.columns[column_throughput].unit;
  // The URLs appear in the order of the registry's targets. Targets named by -H are entered while
  // options are read and the local host only at completion, so the local URL comes last.
  if (key == "registry") {
    std::string urls;
    for (const auto& target : state.registry.targets) {
      urls += (urls.empty() ? "" : " ") + target->url;
    }
    return urls;
  }
  // Differs from every expected value in the tables, so a misspelt key shows up as a failed
  // comparison instead of passing unnoticed.
  return "unknown key";
}

// Looks up a setting of one flow. The keys up to random_seed belong to the flow as a whole and
// give the same answer for both endpoints; the others depend on endpoint. The flow id may lie
// beyond the number of flows in the test, which lets cases look at slots that were not completed.
std::string flow_setting(const controller_state& state, int flow_id, int endpoint,
                         std::string_view key) {
  const controller_flow& flow = state.flows[flow_id];
  const flow_params& p = flow.settings[endpoint];
  const endpoint_info& info = flow.endpoint[endpoint];
  if (key == "late_connect") return std::to_string(flow.late_connect);
  if (key == "shutdown") return std::to_string(flow.shutdown);
  if (key == "final_only") return std::to_string(flow.final_only);
  if (key == "byte_counting") return std::to_string(flow.byte_counting);
  if (key == "random_seed") return std::to_string(flow.random_seed);
  if (key == "write_delay") return text_of("%g", p.write_delay);
  if (key == "read_delay") return text_of("%g", p.read_delay);
  if (key == "write_duration") return text_of("%g", p.write_duration);
  if (key == "read_duration") return text_of("%g", p.read_duration);
  if (key == "send_buffer") return std::to_string(p.requested_send_buffer_size);
  if (key == "read_buffer") return std::to_string(p.requested_read_buffer_size);
  if (key == "block_size") return std::to_string(p.maximum_block_size);
  if (key == "write_rate") return std::to_string(p.write_rate);
  // The text as typed, next to the computed write_rate: "-R s=1Mb" leaves "1Mb" here and 131072
  // there.
  if (key == "rate_text") return flow.rate_text[endpoint].value_or("none");
  if (key == "dscp") return std::to_string(p.dscp);
  if (key == "cc_alg") return p.cc_alg;
  if (key == "request") return quantity_text(p.request_size);
  if (key == "response") return quantity_text(p.response_size);
  if (key == "gap") return quantity_text(p.gap);
  if (key == "data_address") return info.data_address;
  // Slots outside the test have no target, which is how the first case shows that flow 1 was left
  // uncompleted when the test has one flow.
  if (key == "url") return info.target != nullptr ? info.target->url : "none";
  if (key == "control") {
    if (info.target == nullptr) return "none";
    // The host is held without the brackets that the URL puts around an IPv6 address, so
    // "[::1]:6000" reads back here as "::1:6000".
    return info.target->control_host + ":" + std::to_string(info.target->control_port);
  }
  // The flags, "name=value" joined by blanks, those that are set only.
  if (key == "flags") {
    // The order of this array fixes the order in the text, whatever the order on the command line.
    // Expected strings must follow it: "so_debug=1 cork=1", not the reverse.
    const std::pair<const char*, int32_t> flags[] = {{"traffic_dump", p.traffic_dump},
                                                     {"so_debug", p.so_debug},
                                                     {"route_record", p.route_record},
                                                     {"pushy", p.pushy},
                                                     {"flow_control", p.flow_control},
                                                     {"cork", p.cork},
                                                     {"nonagle", p.nonagle},
                                                     {"elcn", p.elcn},
                                                     {"lcd", p.lcd},
                                                     {"mtcp", p.mtcp},
                                                     {"ipmtudiscover", p.ipmtudiscover}};
    std::string text;
    for (const auto& [name, value] : flags) {
      // Leaving out the zeros makes an expectation cover the unset flags too: "pushy=1" fails if
      // any other flag in the array is set as well.
      if (value == 0) continue;
      text += (text.empty() ? "" : " ") + std::string(name) + "=" + std::to_string(value);
    }
    return text.empty() ? "none" : text;
  }
  return "unknown key";
}

// One setting and the text it must have. The endpoint counts only for a flow's settings; entries
// for the run put 0 there, which is ignored.
struct expectation {
  int flow;  // or run
  int endpoint;
  const char* key;
  std::string value;
};

// A line that must be accepted, without the program name, and the settings to look at afterwards.
// Settings not listed are not checked.
struct settings_case {
  std::string line;
  std::vector<expectation> expected;
};

// A line that must be refused. The message is the bare outcome text, without the program name and
// label that are added when it is printed.
struct failure_case {
  std::string line;
  std::string message;
  bool usage_hint;
};

// Splits at white space and knows no quoting, so a case can't hold an empty word or one with a
// blank in it; an empty argument has to be written as "--json=". The returned pointers refer to
// the strings in words, which must stay alive and unchanged while they are used.
std::vector<const char*> argv_of(const std::string& line, std::vector<std::string>& words) {
  std::istringstream stream(line);
  // Drops the words of the line before and puts the program name at index 0, where the parser
  // expects it.
  words.assign(1, "tarnstock");
  for (std::string word; stream >> word;) words.push_back(word);
  std::vector<const char*> argv;
  // Pointers are taken only once all words are stored. Taken earlier, they could dangle, because a
  // growing vector moves its strings.
  for (const std::string& word : words) argv.push_back(word.c_str());
  // A closing null pointer, as main receives it; read leaves it out of the count.
  argv.push_back(nullptr);
  return argv;
}

// Holds the state that a line is read into, so a test can read a line and then query the result.
// Only the latest line counts, since each read starts from the defaults again.
class ControllerCommandLine : public ::testing::Test {
 protected:
  // Error, usage and version texts carry the program name, so it is set before the first test
  // runs.
  static void SetUpTestSuite() { set_program_name("tarnstock"); }

  option_outcome read(const std::string& line) {
    // command_line_read requires a state with its defaults. Without the reset, options of one case
    // would leak into the next, for instance the flow count of "-n 3".
    controller_state_set_defaults(*state);
    std::vector<const char*> argv = argv_of(line, words);
    // The size minus 1 leaves out the closing null: "-n 3" makes the entries program name, "-n",
    // "3" and null, hence argc 3.
    return command_line_read(*state, static_cast<int>(argv.size()) - 1, argv.data());
  }

  // Picks the lookup by the flow number and reads whatever the last read left in state.
  std::string setting(const expectation& e) const {
    return e.flow == run ? run_setting(*state, e.key)
                         : flow_setting(*state, e.flow, e.endpoint, e.key);
  }

  std::unique_ptr<controller_state> state = std::make_unique<controller_state>();
  // The strings that argv points into; as a member they outlive the call to command_line_read.
  std::vector<std::string> words;
};

// The control URL that an endpoint gets when no -H names one for it.
const std::string localhost_url = "http://localhost:5999/RPC2";
// The columns visible when no option touches them. The cases with -c show what is missing here: 7
// to 9 belong to "rtt", and 13 to 15 appear with "delay".
const std::string default_columns = "0-4,10-12,16-32";

// Accepted lines and what they set. The empty line comes first and pins the defaults that later
// cases build on, such as 10 seconds of writing at the source, none at the destination and blocks
// of 8192 bytes. Several cases sit exactly on a limit, and their neighbours just past it are in
// the refusal table: 999 characters for a test host, 256 for a control host, 15 for a congestion
// control name and 2048 flows.
TEST_F(ControllerCommandLine, FillsTheFlowTable) {
  // Rates are in bytes per second with a factor of 1024 per unit step, and a small "b" divides by
  // 8: "1Mb" is 1048576 / 8 = 131072 and "1.5GB" is 1.5 * 1073741824 = 1610612736. Fractions are
  // cut off, so "2147483647.9zB" still fits. "-D" reads hexadecimal with or without "0x", so "2e"
  // is 46. A -G request grows the blocks of both endpoints only when it needs more than they have:
  // 20000 raises 8192, and 500 leaves it.
  const std::vector<settings_case> cases = {
      {"",
       {{run, 0, "num_flows", "1"},
        {run, 0, "reporting_interval", "0.05"},
        {run, 0, "dump_prefix", "tarnstock-"},
        {run, 0, "stack_unit", "2147483647"},
        {run, 0, "columns", default_columns},
        {run, 0, "registry", localhost_url},
        {0, S, "write_duration", "10"},
        {0, D, "write_duration", "0"},
        {0, S, "read_duration", "0"},
        {0, D, "read_duration", "10"},
        {0, S, "block_size", "8192"},
        {0, D, "block_size", "8192"},
        {0, S, "request", "C:8192:0"},
        {0, S, "response", "C:0:0"},
        {0, D, "gap", "C:0:0"},
        {0, S, "write_rate", "0"},
        {0, S, "rate_text", "none"},
        {0, D, "flags", "none"},
        {0, S, "data_address", "localhost"},
        {0, D, "data_address", "localhost"},
        {0, S, "url", localhost_url},
        {0, D, "control", "localhost:5999"},
        {1, S, "url", "none"}}},
      // Selection: only the named flows; -1 selects all and ends the list.
      {"-n 3 -F 1 -T s=5",
       {{0, S, "write_duration", "10"},
        {1, S, "write_duration", "5"},
        {2, S, "write_duration", "10"},
        {1, D, "read_duration", "5"}}},
      {"-F -1 -T s=5", {{0, S, "write_duration", "5"}, {2047, S, "write_duration", "5"}}},
      {"-n 3 -F 0,2 -T s=5",
       {{0, S, "write_duration", "5"},
        {1, S, "write_duration", "10"},
        {2, S, "write_duration", "5"}}},
      {"-n 2 -F 1,-1,5 -T s=5", {{0, S, "write_duration", "5"}, {1, S, "write_duration", "5"}}},
      {"-T s=20 -T s=5", {{0, S, "write_duration", "5"}}},
      // Only flows of the test are checked: 1 to 2047 have no runtime.
      {"-F -1 -T s=0 -F 0 -T s=1", {{0, S, "write_duration", "1"}, {1, S, "write_duration", "0"}}},
      // Endpoint parts.
      {"-W s=8192,d=4096", {{0, S, "read_buffer", "8192"}, {0, D, "read_buffer", "4096"}}},
      {"-W b=1000", {{0, S, "read_buffer", "1000"}, {0, D, "read_buffer", "1000"}}},
      {"-Ws8192 -Bd=0", {{0, S, "read_buffer", "8192"}, {0, D, "send_buffer", "0"}}},
      {"-B s=2147483647 -U d=40",
       {{0, S, "send_buffer", "2147483647"}, {0, D, "block_size", "40"}}},
      {"-B s=0 -T d=0 -U s=0 -Y s=0",
       {{0, S, "send_buffer", "0"}, {0, S, "block_size", "0"}, {0, S, "write_delay", "0"}}},
      {"-T d=5 -Y d=1",
       {{0, D, "write_delay", "1"},
        {0, D, "write_duration", "5"},
        {0, S, "read_delay", "1"},
        {0, S, "read_duration", "5"}}},
      {"-L -Y s=2 -Y d=3 -T d=5", {{0, S, "late_connect", "1"}, {0, D, "read_delay", "2"}}},
      // Late connecting wants the server no later than the client: equal delays pass.
      {"-L -Y s=2 -Y d=2 -T d=5", {{0, S, "late_connect", "1"}, {0, D, "write_delay", "2"}}},
      // A server that never writes has no start to compare.
      {"-L -Y s=2", {{0, S, "late_connect", "1"}, {0, D, "write_duration", "0"}}},
      {"-E -N -Q -J 4294967295",
       {{0, S, "byte_counting", "1"},
        {0, S, "shutdown", "1"},
        {0, S, "final_only", "1"},
        {0, S, "late_connect", "0"},
        {0, S, "random_seed", "4294967295"}}},
      {"-n 2 -F 1 -J 7", {{1, S, "random_seed", "7"}}},
      // -S sets the request size of the selected flows and grows the block
      // buffers of every slot; -G excludes -S only within one selection.
      {"-n 2 -F 0 -S s=16384",
       {{0, S, "request", "C:16384:0"},
        {1, S, "request", "C:8192:0"},
        {0, D, "block_size", "16384"},
        {1, S, "block_size", "16384"},
        {1, D, "block_size", "16384"},
        {2047, D, "block_size", "16384"}}},
      {"-G s=q:C:40 -F 0 -S s=100", {{0, S, "request", "C:100:0"}, {0, S, "block_size", "8192"}}},
      {"-A s -G d=q:C:40 -R s=1MB", {{0, S, "response", "C:40:0"}, {0, D, "request", "C:40:0"}}},
      // -G and the block sizes of both endpoints.
      {"-n 2 -F 0 -G s=q:C:20000",
       {{0, S, "request", "C:20000:0"},
        {0, S, "block_size", "20000"},
        {0, D, "block_size", "20000"},
        {1, S, "block_size", "8192"}}},
      {"-G s=q:U:100:30000", {{0, S, "request", "U:100:30000"}, {0, D, "block_size", "30000"}}},
      {"-G s=q:E:500", {{0, S, "request", "E:500:0"}, {0, S, "block_size", "8192"}}},
      {"-U b=1 -G s=x:C:5",
       {{0, S, "request", "C:8192:0"}, {0, S, "block_size", "5"}, {0, D, "block_size", "5"}}},
      {"-G s=p:N:2000:50 -G b=g:U:0.005:0.01",
       {{0, S, "response", "N:2000:50"},
        {0, D, "gap", "U:0.005:0.01"},
        {0, S, "block_size", "8192"}}},
      {"-G d=q:L:1.5:0.5:junk -G d=p:W:-1:2 -G s=q:P:1:2",
       {{0, D, "request", "L:1.5:0.5"}, {0, D, "response", "W:-1:2"}, {0, S, "request", "P:1:2"}}},
      {"-A b", {{0, S, "response", "C:40:0"}, {0, D, "response", "C:40:0"}}},
      // -H: test address, control URL and the registry.
      {"-H s=host1/ctl:6000",
       {{0, S, "data_address", "host1"},
        {0, S, "url", "http://ctl:6000/RPC2"},
        {0, S, "control", "ctl:6000"},
        {0, D, "url", localhost_url},
        {run, 0, "registry", "http://ctl:6000/RPC2 " + localhost_url}}},
      {"-H s=fe80::1",
       {{0, S, "data_address", "fe80::1"}, {0, S, "url", "http://[fe80::1]:5999/RPC2"}}},
      {"-H s=host1/[::1]:6000",
       {{0, S, "url", "http://[::1]:6000/RPC2"}, {0, S, "control", "::1:6000"}}},
      {"-H s=host1/::1", {{0, S, "url", "http://[::1]:5999/RPC2"}}},
      {"-H s=10.1.2.3 -H d=b/10.1.2.3",
       {{0, S, "url", "http://10.1.2.3:5999/RPC2"},
        {0, D, "data_address", "b"},
        {run, 0, "registry", "http://10.1.2.3:5999/RPC2"}}},
      {"-H s=a/ctl,d=b/ctl:5999 -n 2",
       {{1, D, "url", "http://ctl:5999/RPC2"}, {run, 0, "registry", "http://ctl:5999/RPC2"}}},
      {"-H s=" + std::string(999, 'h') + "/" + std::string(256, 'c'),
       {{0, S, "data_address", std::string(999, 'h')}}},
      // -R, -C, -O, -D, -M, -P.
      {"-R s=1Mb -R d=2kB -U d=2048",
       {{0, S, "write_rate", "131072"}, {0, S, "rate_text", "1Mb"}, {0, D, "write_rate", "2048"}}},
      {"-R s=100zB -U s=100 -R d=1.5GB",
       {{0, S, "write_rate", "100"}, {0, D, "write_rate", "1610612736"}}},
      {"-R s=2147483647zB -R d=2147483647.9zB",
       {{0, S, "write_rate", "2147483647"}, {0, D, "write_rate", "2147483647"}}},
      {"-R s=100kb -R s=2kB -U s=1024", {{0, S, "write_rate", "2048"}, {0, S, "rate_text", "2kB"}}},
      {"-C s -R s=1MB", {{0, S, "flags", "flow_control=1"}, {0, D, "flags", "none"}}},
      {"-U s=0 -R s=1MB", {{0, S, "block_size", "0"}, {0, S, "write_rate", "1048576"}}},
      {"-O s=TCP_CONGESTION=reno", {{0, S, "cc_alg", "reno"}}},
      {"-O s=TCP_CONG_MODULE=abcdefghijklmno", {{0, S, "cc_alg", "abcdefghijklmno"}}},
      {"-O s=TCP_CONGESTION=reno,s=TCP_CONG_MODULE=cubic", {{0, S, "cc_alg", "cubic"}}},
      {"-O s=SO_DEBUG,s=TCP_CORK", {{0, S, "flags", "so_debug=1 cork=1"}, {0, D, "flags", "none"}}},
      {"-O b=TCP_NODELAY,d=TCP_ELCN,d=TCP_LCD,d=TCP_MTCP,d=ROUTE_RECORD,d=IP_MTU_DISCOVER",
       {{0, S, "flags", "nonagle=1"},
        {0, D, "flags", "route_record=1 nonagle=1 elcn=1 lcd=1 mtcp=1 ipmtudiscover=1"}}},
      {"-M d -P s", {{0, D, "flags", "traffic_dump=1"}, {0, S, "flags", "pushy=1"}}},
      {"-D s=2e -D d=0x3f", {{0, S, "dscp", "46"}, {0, D, "dscp", "63"}}},
      // General options.
      {"-i 0.5 -q -w -o -p -m -s byte -e pre- --log-file=out.log --flo=2048",
       {{run, 0, "reporting_interval", "0.5"},
        {run, 0, "print_to_screen", "0"},
        {run, 0, "write_log_file", "1"},
        {run, 0, "overwrite_log", "1"},
        {run, 0, "show_symbolic", "0"},
        {run, 0, "throughput_mib", "1"},
        {run, 0, "throughput_unit", " [MiB/s]"},
        {run, 0, "stack_unit", "1"},
        {run, 0, "dump_prefix", "pre-"},
        {run, 0, "log_path", "out.log"},
        {run, 0, "num_flows", "2048"}}},
      {"--log-file -s segment",
       {{run, 0, "write_log_file", "1"},
        {run, 0, "log_path", "none"},
        {run, 0, "stack_unit", "0"}}},
      {"-n 2 --flows 3", {{run, 0, "num_flows", "3"}}},
      {"--json=run.jsonl",
       {{run, 0, "json_path", "run.jsonl"},
        {run, 0, "json_to_screen", "0"},
        {run, 0, "print_to_screen", "1"}}},
      {"--json -", {{run, 0, "json_path", "-"}, {run, 0, "json_to_screen", "1"}}},
      {"-w", {{run, 0, "json_path", "none"}, {run, 0, "json_to_screen", "0"}}},
      // Columns: -c starts from the flow column alone; -A and -I add theirs.
      {"-c rtt,iat", {{run, 0, "columns", "0,7-12"}}},
      {"-c kernel", {{run, 0, "columns", "0,16-32"}}},  // total retransmissions last
      {"-A s -c iat", {{run, 0, "columns", "0,10-12"}}},
      {"-c iat -A s -I", {{run, 0, "columns", "0,7-15"}}},
      {"-c kernel -c interval,through,transac,blocks,delay", {{run, 0, "columns", "0-6,13-15"}}},
  };
  for (const settings_case& c : cases) {
    const option_outcome outcome = read(c.line);
    // A refused line leaves the state half filled, so its settings say nothing. The assertion
    // therefore ends the test at this line and prints the message that the reading gave.
    ASSERT_EQ(outcome.action, action_continue) << c.line << ": " << outcome.message;
    for (const expectation& e : c.expected) {
      // A mismatch doesn't stop the loop, so one run lists all the settings that differ, each with
      // its line, flow, endpoint and key.
      EXPECT_EQ(setting(e), e.value)
          << c.line << ": flow " << e.flow << " endpoint " << e.endpoint << " " << e.key;
    }
  }
}

// Refused lines with their full message. The texts are compared whole, so a change of wording in
// the option code has to be made here as well. The hint flag separates the two kinds of failure:
// errors found while reading the line carry the hint, the checks across a flow's settings at the
// end of the table do not.
TEST_F(ControllerCommandLine, RefusesWithTheExactMessage) {
  // Many values lie one step past a limit. "16Gb" is 16 * 1073741824 / 8 = 2147483648, one more
  // than allowed, and "7zb" is 7 / 8 of a byte per second, below the minimum of 1. "-D s=40" is
  // hexadecimal for 64, where 63 is accepted. "-F 2048" is out of range for any test, whereas "-F
  // 3" fails only because that line has 3 flows. "-R s=1kb" gives 128 bytes per second, less than
  // one block of 1000.
  const std::vector<failure_case> cases = {
      // Parser errors.
      {"-X", "invalid option -- X", true},
      {"--bogus", "unrecognized option '--bogus'", true},
      {"-C", "option requires an argument -- C", true},
      {"--quiet=1", "option '--quiet' doesn't allow an argument", true},
      // General options.
      {"-n 0", "option -n (number of flows) must be within [1..2048]", true},
      {"-n -1", "option -n (number of flows) must be within [1..2048]", true},
      {"-n 2049", "option -n (number of flows) must be within [1..2048]", true},
      {"-n 70000", "option -n (number of flows) must be within [1..2048]", true},
      {"--flows=x", "option --flows (number of flows) must be within [1..2048]", true},
      {"-i 0", "option -i needs a positive number (in seconds)", true},
      {"-i -1", "option -i needs a positive number (in seconds)", true},
      {"--report-interval=inf", "option --report-interval needs a positive number (in seconds)",
       true},
      {"-i nan", "option -i needs a positive number (in seconds)", true},
      {"--help=foo", "invalid argument 'foo' for --help", true},
      {"-s words", "invalid argument 'words' for option -s", true},
      {"--json=", "option '--json' requires an argument", true},
      {"--json", "option '--json' requires an argument", true},
      {"-c foo", "malformed option '-c'", true},
      {"-e dump\x1b[0m", "option -e: dump prefix must be UTF-8 text without control characters",
       true},
      {"--dump-prefix=\xc3",
       "option --dump-prefix: dump prefix must be UTF-8 text without control characters", true},
      {"--show-colon=rtt,", "malformed option '-c'", true},
      {"-q stray", "invalid argument: stray", true},
      // Flow selection.
      {"-n 3 -F 3 -T s=5", "must not specify option for non-existing flow", true},
      {"-F 1", "must not specify option for non-existing flow", true},
      {"-F 2048", "flow id '2048' out of range [-1..2047]", true},
      {"-F 0,-2", "flow id '-2' out of range [-1..2047]", true},
      {"-F 99999999999999999999", "flow id '99999999999999999999' out of range [-1..2047]", true},
      {"-F x", "Malformed flow specifier", true},
      {"-F 0,,1", "Malformed flow specifier", true},
      // Endpoint parts and exclusion.
      {"-W x=5", "Invalid endpoint specifier in Option -W", true},
      {"-W s=5,", "Invalid endpoint specifier in Option -W", true},
      {"-G s=q:C:40 -S s=100", "In flow 0: option -S conflicts with option -G", true},
      {"-S d=100 -G b=q:C:40", "In flow 0: option -G conflicts with option -S", true},
      {"-R s=1MB -G s=g:C:1", "In flow 0: option -G conflicts with option -R", true},
      {"-n 2 -F 1 -G s=q:C:40 -A s", "In flow 1: option -A conflicts with option -G", true},
      // Numbers of the endpoint options.
      {"-B s=2147483648", "in flow 0: option -B needs positive integer", true},
      {"-B s=4294967296", "in flow 0: option -B needs positive integer", true},
      {"-B s=-1", "in flow 0: option -B needs positive integer", true},
      {"-U d=x", "in flow 0: option -U needs positive integer", true},
      {"-S s=2147483648", "in flow 0: option -S needs positive integer", true},
      {"-W s=-1", "in flow 0: option -W needs non-negative number", true},
      {"-n 3 -F 2 -T s=-1", "in flow 2: option -T needs positive number", true},
      {"-T s=inf", "in flow 0: option -T needs positive number", true},
      {"-T s=nan", "in flow 0: option -T needs positive number", true},
      {"-Y d=-0.5", "in flow 0: option -Y needs non-negative number", true},
      {"-Y s=infinity", "in flow 0: option -Y needs non-negative number", true},
      {"-D s=40", "in flow 0: option -D service code point is malformed", true},
      {"-D s=zz", "in flow 0: option -D service code point is malformed", true},
      {"-J x", "option -J needs an integer argument", true},
      {"-J 4294967296", "option -J needs an integer argument", true},
      // -G.
      {"-G s=q:C", "flow 0: option -G: malformed traffic generation parameters", true},
      {"-G s=q:C:1:2:3", "flow 0: option -G: malformed traffic generation parameters", true},
      {"-G s=q:C:inf", "flow 0: option -G: malformed traffic generation parameters", true},
      {"-G s=q:U:nan:5", "flow 0: option -G: malformed traffic generation parameters", true},
      {"-G s=q:C:0", "flow 0: option -G: constant distribution needs one positive parameters",
       true},
      {"-G s=q:N:100", "flow 0: option -G: normal distribution needs two non-zero parameters",
       true},
      {"-G s=q:W:0:1", "flow 0: option -G: weibull distribution needs two non-zero parameters",
       true},
      {"-G s=q:U:200:100", "flow 0: option -G: uniform distribution needs two positive parameters",
       true},
      {"-G s=q:E:-1", "flow 0: option -G: exponential distribution needs one positive parameter",
       true},
      {"-G s=q:P:1:0", "flow 0: option -G: pareto distribution needs two non-zero parameters",
       true},
      {"-G s=q:L:0:1", "flow 0: option -G: lognormal distribution needs two non-zero parameters",
       true},
      {"-G s=q:X:1", "flow 0: option -G: syntax error: X is not a distribution", true},
      {"-G s=q:C:3e9",
       "flow 0: option -G: parameter too large for a block size (at most 2147483647)", true},
      // -H.
      {"-H s=host1/[::1]", "flow 0: invalid port for RPC", true},
      {"-H s=host1/ctl:70000", "flow 0: invalid port for RPC", true},
      {"-H s=host1/ctl:", "flow 0: invalid port for RPC", true},
      {"-H s=/ctl", "flow 0: no test host given in argument", true},
      {"-H d=", "flow 0: no test host given in argument", true},
      {"-H s=host:1", "flow 0: invalid IPv6 address 'host:1' for test connection", true},
      {"-H s=fe80::zz/ctl", "flow 0: invalid IPv6 address 'fe80::zz' for test connection", true},
      {"-H s=h/[fe80::zz]:6000", "flow 0: invalid IPv6 address 'fe80::zz' for RPC", true},
      {"-H s=" + std::string(1000, 'h'), "flow 0: test host too long (at most 999 characters)",
       true},
      {"-H s=h/" + std::string(257, 'c'), "flow 0: control host too long (at most 256 characters)",
       true},
      {"-H s=a\x01b", "flow 0: test host must be UTF-8 text without control characters", true},
      {"-H d=\xff/ctl", "flow 0: test host must be UTF-8 text without control characters", true},
      // -R.
      {"-R s", "in flow 0: option -R requires a value for each given endpoint", true},
      {"-R s=kB", "flow 0: option -R: malformed rate", true},
      {"-R s=1kbM", "flow 0: option -R: malformed rate", true},
      {"-R s=infkB", "flow 0: option -R: malformed rate", true},
      {"-R s=nanMB", "flow 0: option -R: malformed rate", true},
      {"-R s=-1MB", "flow 0: option -R: malformed rate", true},
      {"-R s=0kB", "flow 0: option -R: rate of 0", true},
      {"-R s=0.5zB", "flow 0: option -R: rate too low (at least 1 byte per second)", true},
      {"-R s=7zb", "flow 0: option -R: rate too low (at least 1 byte per second)", true},
      {"-R s=1xB", "flow 0: option -R: illegal unit specifier", true},
      {"-R s=100b", "flow 0: option -R: illegal unit specifier", true},
      {"-R s=100", "flow 0: option -R: illegal type specifier (either 'b' or 'B')", true},
      {"-R s=100k", "flow 0: option -R: illegal type specifier (either 'b' or 'B')", true},
      {"-R s=1kx", "flow 0: option -R: illegal type specifier (either 'b' or 'B')", true},
      {"-R s=2GB", "flow 0: option -R: rate too high (at most 2147483647 bytes per second)", true},
      {"-R d=16Gb", "flow 0: option -R: rate too high (at most 2147483647 bytes per second)", true},
      // -O.
      {"-O s", "in flow 0: option -O requires a value for each endpoint", true},
      {"-O s=TCP_FOO",
       "in flow 0: option -O: unknown socket option or socket option not implemented", true},
      {"-O s=tcp_cork",
       "in flow 0: option -O: unknown socket option or socket option not implemented", true},
      {"-O s=TCP_CONGESTION=abcdefghijklmnop",
       "in flow 0: option -O: too large string for TCP_CONGESTION", true},
      {"-O d=TCP_CONG_MODULE=abcdefghijklmnop",
       "in flow 0: option -O: too large string for TCP_CONG_MODULE", true},
      {"-O s=TCP_CONGESTION=re\x01no",
       "in flow 0: option -O: congestion control name must be UTF-8 text without control "
       "characters",
       true},
      // Cross-flow checks: no usage hint.
      {"-L -Y s=2 -T d=5", "server flow 0 starts earlier than client flow while late connecting",
       false},
      {"-T s=0 -Y s=1 -T d=1", "client flow 0 has a delay but no runtime", false},
      {"-Y d=1", "server flow 0 has a delay but no runtime", false},
      {"-n 2 -F 1 -Y d=1", "server flow 1 has a delay but no runtime", false},
      {"-T s=0", "server and client flow have both zero runtime for flow 0", false},
      {"-C s", "flow 0 has flow control enabled but no rate", false},
      {"-C d -T d=1 -R s=1MB", "flow 0 has flow control enabled but no rate", false},
      {"-U s=1000 -R s=1kb", "client block size for flow 0 is too big for specified rate", false},
      {"-T d=1 -U d=1000 -R d=1kb", "client block size for flow 0 is too big for specified rate",
       false},
  };
  // Nothing here asserts, so every case is tried even after a mismatch, and the line is printed
  // with each failed check.
  for (const failure_case& c : cases) {
    const option_outcome outcome = read(c.line);
    EXPECT_EQ(outcome.action, action_fail) << c.line;
    EXPECT_EQ(outcome.message, c.message) << c.line;
    EXPECT_EQ(outcome.usage_hint, c.usage_hint) << c.line;
    // Ties the outcome to the process status: a failure ends with 1, with or without the usage
    // hint.
    EXPECT_EQ(option_outcome_exit_status(outcome), 1) << c.line;
  }
}

// Lines that ask for a text instead of a run. They cover long names cut short, as in
// "--he=traffic", an empty argument, which counts as plain help, and an argument attached to the
// short option.
TEST_F(ControllerCommandLine, HelpAndVersionStopWithStatusZero) {
  const struct {
    const char* line;
    option_action action;
  } cases[] = {
      {"-h", action_print_usage},
      {"--help=", action_print_usage},
      {"-h socket", action_print_usage},  // the word is not -h's argument
      {"--help=socket", action_print_socket_help},
      {"-hsocket", action_print_socket_help},
      {"--he=traffic", action_print_traffic_help},
      {"-v", action_print_version},
      {"--version -n 0", action_print_version},  // options act in order
  };
  for (const auto& c : cases) {
    const option_outcome outcome = read(c.line);
    EXPECT_EQ(outcome.action, c.action) << c.line;
    // These outcomes are neither failures nor a reason to go on, so the status must be 0 and not 1
    // or -1.
    EXPECT_EQ(option_outcome_exit_status(outcome), 0) << c.line;
  }
  // The counterpart of "--version -n 0": here the bad flow count comes first, so the help option
  // is not reached.
  EXPECT_EQ(read("-n 0 -h").action, action_fail);
}

// Covers the printing half: which stream a text goes to, whether the hint follows and which status
// comes back.
TEST_F(ControllerCommandLine, ReportPrintsErrorHintAndTexts) {
  // Reads and reports line while capturing the one descriptor fd, checks the status and returns
  // what was written there. The other stream is not looked at. Reading itself prints nothing, so
  // the captured text is the report's alone.
  auto report = [&](const char* line, int status, int fd) {
    return captured_output(
        fd, [&] { EXPECT_EQ(command_line_report(*state, read(line)), status) << line; });
  };
  // A failure while reading the line: the error is followed by the usage hint, both on standard
  // error.
  EXPECT_EQ(report("-n 0", 1, STDERR_FILENO),
            "tarnstock: error: option -n (number of flows) must be within [1..2048]\n"
            "Try 'tarnstock -h' for more information\n");
  // A failure of the checks across a flow's settings. The comparison is exact, so it also shows
  // that no usage hint follows.
  EXPECT_EQ(report("-Y d=1", 1, STDERR_FILENO),
            "tarnstock: error: server flow 0 has a delay but no runtime\n");

  // The usage text shows the dump prefix set before -h.
  const std::string usage = report("-e capture- -h", 0, STDOUT_FILENO);
  // rfind with position 0 can match only at the very start, so a result of 0 means that the text
  // begins with these words. The rest of the usage text is left open.
  EXPECT_EQ(usage.rfind("Usage: tarnstock [OPTION]...\n", 0), 0u);
  // The prefix reaches the text through the state, as -e was applied before -h stopped the
  // reading.
  EXPECT_NE(usage.find("(default: \"capture-\")\n"), std::string::npos);

  // Checks just the first line, so more may follow it. The version number is written out here and
  // must change together with the program's.
  EXPECT_EQ(report("-v", 0, STDOUT_FILENO).rfind("tarnstock 0.8.2\n", 0), 0u);

  std::string errors;
  // One capture inside the other watches both streams during a single report: the inner one
  // collects standard error into errors, the outer one standard output. An accepted line must
  // return -1 and leave both empty.
  const std::string written =
      captured_output(STDOUT_FILENO, [&] { errors = report("-T s=3", -1, STDERR_FILENO); });
  EXPECT_EQ(written, "");
  EXPECT_EQ(errors, "");
}

}  // namespace
}  // namespace tarnstock
