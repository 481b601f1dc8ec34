#include "controller/json_lines.h"

#include <sys/utsname.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/fixed_format.h"
#include "common/version_text.h"
#include "controller/final_report.h"

namespace tarnstock {

namespace {

// Decimals of the numbers that are not whole: times keep the nanoseconds
// that the daemons measure, rates a thousandth.
constexpr int second_decimals = 9;
constexpr int millisecond_decimals = 6;
constexpr int rate_decimals = 3;

// Appends one JSON object to a line, member by member. Keys are the
// literals of this file: ASCII names that need no escaping.
class object_writer {
 public:
  explicit object_writer(std::string& out) : out_(out) { out_.push_back('{'); }
  object_writer(const object_writer&) = delete;
  object_writer& operator=(const object_writer&) = delete;

  // Closes the object and the line.
  void end_line() { out_.append("}\n"); }

  void unsigned_number(std::string_view key, uint64_t value) {
    this->key(key);
    append_chars(value);
  }
  void signed_number(std::string_view key, int64_t value) {
    this->key(key);
    append_chars(value);
  }
  // value with at most decimals digits after the point, trailing zeros
  // dropped ("0.25", "3"): the daemon's times have nanoseconds at best, and
  // the shortest exact text of a product like seconds * 1000 drags 17 digits
  // of rounding noise along. format_fixed rounds as printf does, at half
  // the cost of std::to_chars. Magnitudes of 1e15 and above, where decimals
  // no longer mean anything, take the shortest exact text. null when the
  // value is not finite.
  void number(std::string_view key, double value, int decimals) {
    this->key(key);
    if (!std::isfinite(value)) {
      out_.append("null");
      return;
    }
    if (std::fabs(value) >= 1e15) {
      append_chars(value);
      return;
    }
    char text[fixed_text_room];
    std::string_view digits(text, format_fixed(text, sizeof text, value, decimals));
    if (digits.find('.') != digits.npos) {
      while (digits.back() == '0') digits.remove_suffix(1);
      if (digits.back() == '.') digits.remove_suffix(1);
    }
    if (digits == "-0") digits = "0";
    out_.append(digits);
  }
  void null(std::string_view key) {
    this->key(key);
    out_.append("null");
  }
  void boolean(std::string_view key, bool value) {
    this->key(key);
    out_.append(value ? "true" : "false");
  }
  // A text known to need no escaping: a fixed word or a time text.
  void word(std::string_view key, std::string_view text) {
    this->key(key);
    out_.push_back('"');
    out_.append(text);
    out_.push_back('"');
  }
  // A time text, or null when the time cannot be expressed.
  void time(std::string_view key, const timestamp& t) {
    char text[json_time_text_size];
    if (json_time_text(t, text)) {
      word(key, text);
    } else {
      null(key);
    }
  }

 private:
  void key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
  }
  template <typename T>
  void append_chars(T value) {
    char text[32];  // the longest double, "-1.2345678901234567e-308", fits
    const char* end = std::to_chars(text, text + sizeof text, value).ptr;
    out_.append(text, static_cast<size_t>(end - text));
  }

  std::string& out_;
  bool first_ = true;
};

struct civil_date {
  int64_t year;   // 0 to 9999 for the days json_time_text takes
  int64_t month;  // 1 to 12
  int64_t day;    // 1 to 31
};

// The proleptic Gregorian date of a count of days since 1970-01-01, by
// counting 400-year eras from 0000-03-01 (H. Hinnant's civil_from_days).
civil_date civil_date_from_days(int64_t days) {
  days += 719468;  // days from 0000-03-01 to 1970-01-01
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;
  civil_date date;
  date.day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  date.month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  date.year = year_of_era + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

// Writes value, 0 or more, as exactly width digits with leading zeros;
// returns the end.
char* append_digits(char* p, int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

const char* endpoint_word(int endpoint) {
  return endpoint == endpoint_source ? "source" : "destination";
}

// The keys of one statistic's minimum, average and maximum.
struct triple_keys {
  std::string_view min, avg, max;
};
constexpr triple_keys rtt_keys = {"rtt_min_ms", "rtt_avg_ms", "rtt_max_ms"};
constexpr triple_keys iat_keys = {"iat_min_ms", "iat_avg_ms", "iat_max_ms"};
constexpr triple_keys delay_keys = {"delay_min_ms", "delay_avg_ms", "delay_max_ms"};

// min/avg/max of one statistic in milliseconds (the daemon counts seconds),
// or three nulls when it has no samples.
void add_triple(object_writer& line, const triple_keys& keys, bool defined, double min, double sum,
                double count, double max) {
  if (!defined) {
    line.null(keys.min);
    line.null(keys.avg);
    line.null(keys.max);
    return;
  }
  line.number(keys.min, min * 1000, millisecond_decimals);
  line.number(keys.avg, sum / count * 1000, millisecond_decimals);
  line.number(keys.max, max * 1000, millisecond_decimals);
}

// The application's statistics. Interval and final reports count them as
// the table and the final line do: over a whole flow every request block
// but the first has a gap to the one before it.
void add_statistics(object_writer& line, const report_record& r, bool final_report) {
  const double responses = r.response_blocks_read;
  const double requests = r.request_blocks_read;
  if (final_report) {
    add_triple(line, rtt_keys, responses != 0, r.rtt_min, r.rtt_sum, responses, r.rtt_max);
    add_triple(line, iat_keys, requests > 1, r.iat_min, r.iat_sum, requests - 1, r.iat_max);
    add_triple(line, delay_keys, requests != 0, r.delay_min, r.delay_sum, requests, r.delay_max);
  } else {
    add_triple(line, rtt_keys, responses != 0 && r.rtt_sum != 0, r.rtt_min, r.rtt_sum, responses,
               r.rtt_max);
    add_triple(line, iat_keys, requests != 0 && r.iat_sum != 0, r.iat_min, r.iat_sum, requests,
               r.iat_max);
    add_triple(line, delay_keys, requests != 0 && r.delay_sum != 0, r.delay_min, r.delay_sum,
               requests, r.delay_max);
  }
}

// The kernel snapshot values in the order of their keys.
constexpr auto kernel_keys = tcp_fields_by(&tcp_field::json);

void add_kernel_values(object_writer& line, const report_record& r) {
  for (const tcp_field& field : kernel_keys)
    line.unsigned_number(field.json_key, r.tcp.*field.value);
  // A counter the daemon did not send (an older daemon, or a kernel
  // without it) is null, never 0.
  const tcp_counters& c = r.counters;
  const auto counter = [&line, &c](uint32_t bit, std::string_view key, uint64_t value) {
    if ((c.known & bit) != 0) {
      line.unsigned_number(key, value);
    } else {
      line.null(key);
    }
  };
  counter(tcp_counter_total_retrans, "total_retrans", c.total_retrans);
  counter(tcp_counter_bytes_retrans, "bytes_retrans", c.bytes_retrans);
  counter(tcp_counter_delivery_rate, "delivery_rate_bytes_per_s", c.delivery_rate);
  counter(tcp_counter_min_rtt, "kernel_min_rtt_us", c.min_rtt);
}

// Everything both kinds of report lines carry after kind, flow and
// endpoint: times, counts, statistics and kernel values.
void add_report_values(object_writer& line, const timestamp& first_report_begin,
                       const report_record& r, bool final_report) {
  line.time("begin", r.begin);
  line.time("end", r.end);
  line.number("begin_offset_s", seconds_between(first_report_begin, r.begin), second_decimals);
  line.number("end_offset_s", seconds_between(first_report_begin, r.end), second_decimals);
  line.unsigned_number("bytes_read", r.bytes_read);
  line.unsigned_number("bytes_written", r.bytes_written);
  line.unsigned_number("request_blocks_read", r.request_blocks_read);
  line.unsigned_number("request_blocks_written", r.request_blocks_written);
  line.unsigned_number("response_blocks_read", r.response_blocks_read);
  line.unsigned_number("response_blocks_written", r.response_blocks_written);
  add_statistics(line, r, final_report);
  add_kernel_values(line, r);
  line.signed_number("pmtu_bytes", r.pmtu);
  line.signed_number("status", r.status);
}

// The rates of one report: over the given duration in seconds, null where
// it is not positive.
void add_rates(object_writer& line, double duration, const report_record& r) {
  const bool defined = duration > 0;
  const auto rate = [&](std::string_view key, double count) {
    if (defined) {
      line.number(key, count / duration, rate_decimals);
    } else {
      line.null(key);
    }
  };
  rate("throughput_out_bit_per_s", static_cast<double>(r.bytes_written) * 8);
  rate("throughput_in_bit_per_s", static_cast<double>(r.bytes_read) * 8);
  rate("transactions_per_s", r.response_blocks_read);
}

// Texts from the command line or a daemon, as JSON strings: escaped by the
// library, with bytes that are not UTF-8 replaced (U+FFFD), never refused.
using ordered = nlohmann::ordered_json;

ordered text_or_null(const std::string& text) {
  return text.empty() ? ordered(nullptr) : ordered(text);
}

ordered traffic_spec_object(const traffic_spec& spec) {
  return {{"distribution", spec.distribution},
          {"param_one", spec.param_one},
          {"param_two", spec.param_two}};
}

ordered socket_options_array(const flow_params& p) {
  ordered options = ordered::array();
  for (int i = 0; i < p.num_extra_socket_options && i < max_extra_socket_options; ++i) {
    const extra_socket_option& o = p.extra_socket_options[i];
    options.push_back({{"level", o.level}, {"optname", o.optname}, {"optlen", o.optlen}});
  }
  return options;
}

ordered endpoint_object(const controller_flow& flow, int endpoint) {
  const endpoint_info& info = flow.endpoint[endpoint];
  const flow_params& p = flow.settings[endpoint];
  ordered object;
  object["daemon_uuid"] =
      info.daemon_entry != nullptr ? text_or_null(info.daemon_entry->server_uuid) : nullptr;
  object["control_url"] = info.target != nullptr ? text_or_null(info.target->url) : nullptr;
  object["data_address"] = info.data_address;
  object["bind_address"] = text_or_null(p.bind_address);
  object["remote_flow_id"] = flow.remote_flow_id[endpoint];
  object["real_send_buffer_bytes"] = info.real_send_buffer_size;
  object["real_read_buffer_bytes"] = info.real_read_buffer_size;
  object["requested_send_buffer_bytes"] = p.requested_send_buffer_size;
  object["requested_read_buffer_bytes"] = p.requested_read_buffer_size;
  object["write_delay_s"] = p.write_delay;
  object["read_delay_s"] = p.read_delay;
  object["write_duration_s"] = p.write_duration;
  object["read_duration_s"] = p.read_duration;
  object["reporting_interval_s"] = p.reporting_interval;
  object["maximum_block_bytes"] = p.maximum_block_size;
  object["write_rate_bytes_per_s"] = p.write_rate;
  object["rate"] =
      flow.rate_text[endpoint].has_value() ? ordered(*flow.rate_text[endpoint]) : ordered(nullptr);
  object["cc_alg"] = text_or_null(p.cc_alg);
  object["dscp"] = p.dscp;
  object["request_size_bytes"] = traffic_spec_object(p.request_size);
  object["response_size_bytes"] = traffic_spec_object(p.response_size);
  object["gap_s"] = traffic_spec_object(p.gap);
  object["flags"] = {{"traffic_dump", p.traffic_dump != 0},
                     {"so_debug", p.so_debug != 0},
                     {"route_record", p.route_record != 0},
                     {"pushy", p.pushy != 0},
                     {"flow_control", p.flow_control != 0},
                     {"cork", p.cork != 0},
                     {"nonagle", p.nonagle != 0},
                     {"lcd", p.lcd != 0},
                     {"mtcp", p.mtcp != 0},
                     {"ipmtudiscover", p.ipmtudiscover != 0}};
  object["elcn"] = p.elcn;
  object["extra_socket_options"] = socket_options_array(p);
  return object;
}

ordered flow_object(const controller_flow& flow, int flow_number) {
  ordered object;
  object["flow"] = flow_number;
  object["random_seed"] = flow.random_seed;
  object["late_connect"] = flow.late_connect;
  object["shutdown"] = flow.shutdown;
  object["final_only"] = flow.final_only;
  object["byte_counting"] = flow.byte_counting;
  object["source"] = endpoint_object(flow, endpoint_source);
  object["destination"] = endpoint_object(flow, endpoint_destination);
  return object;
}

ordered daemon_object(const daemon_record& daemon) {
  return {{"uuid", daemon.server_uuid}, {"url", daemon.url},
          {"version", daemon.version},  {"api_version", daemon.api_version},
          {"os_name", daemon.os_name},  {"os_release", daemon.os_release}};
}

ordered time_now_value() {
  timestamp now;
  time_now(now);
  char text[json_time_text_size];
  return json_time_text(now, text) ? ordered(text) : ordered(nullptr);
}

}  // namespace

bool json_time_text(const timestamp& t, char* buffer) {
  buffer[0] = '\0';
  timestamp normal = t;
  time_advance(normal, 0);
  // Two lines a report want a time text: the date is counted here rather
  // than by gmtime_r and snprintf, which cost several times as much.
  constexpr int64_t seconds_per_day = 86400;
  constexpr int64_t days_to_year_10000 = 2932897;  // from 1970-01-01
  constexpr int64_t days_from_year_0 = 719528;     // from 0000-01-01 to 1970-01-01
  int64_t days = normal.seconds / seconds_per_day;
  int64_t second_of_day = normal.seconds % seconds_per_day;
  if (second_of_day < 0) {
    second_of_day += seconds_per_day;
    --days;
  }
  if (days < -days_from_year_0 || days >= days_to_year_10000) return false;
  const civil_date date = civil_date_from_days(days);
  char* p = buffer;
  p = append_digits(p, date.year, 4);
  *p++ = '-';
  p = append_digits(p, date.month, 2);
  *p++ = '-';
  p = append_digits(p, date.day, 2);
  *p++ = 'T';
  p = append_digits(p, second_of_day / 3600, 2);
  *p++ = ':';
  p = append_digits(p, second_of_day / 60 % 60, 2);
  *p++ = ':';
  p = append_digits(p, second_of_day % 60, 2);
  *p++ = '.';
  p = append_digits(p, normal.nanoseconds / 1000, 6);
  *p++ = 'Z';
  *p = '\0';
  return true;
}

void json_append_interval_line(std::string& out, int flow_number,
                               const timestamp& first_report_begin, const report_record& report) {
  object_writer line(out);
  line.word("kind", "interval");
  line.signed_number("flow", flow_number);
  line.word("endpoint", endpoint_word(report.endpoint));
  add_report_values(line, first_report_begin, report, false);
  add_rates(line, seconds_between(report.begin, report.end), report);
  line.end_line();
}

void json_append_final_line(std::string& out, const controller_flow& flow, int flow_number,
                            int endpoint, const report_record* report) {
  object_writer line(out);
  line.word("kind", "final");
  line.signed_number("flow", flow_number);
  line.word("endpoint", endpoint_word(endpoint));
  line.boolean("received", report != nullptr);
  if (report != nullptr) {
    add_report_values(line, flow.first_report_begin[endpoint], *report, true);
    line.signed_number("imtu_bytes", report->imtu);
    // The rates of the final line: over the real writing or reading time.
    const final_rates rates = final_report_rates(flow.settings[endpoint], *report);
    line.number("rate_duration_s", rates.duration, second_decimals);
    add_rates(line, rates.duration, *report);
  }
  line.end_line();
}

std::string json_run_line(const controller_state& state) {
  const run_settings& run = state.settings;
  utsname system{};
  ordered line;
  line["kind"] = "run";
  line["version"] = tarnstock_version;
  line["start"] = time_now_value();
  line["controlling_host"] = uname(&system) == 0 ? ordered(system.nodename) : ordered(nullptr);
  line["num_flows"] = run.num_flows;
  line["reporting_interval_s"] = run.reporting_interval;
  ordered daemons = ordered::array();
  for (const auto& daemon : state.daemons.daemons) daemons.push_back(daemon_object(*daemon));
  line["daemons"] = std::move(daemons);
  ordered flows = ordered::array();
  for (int index = 0; index < run.num_flows && index < max_test_flows; ++index) {
    flows.push_back(flow_object(state.flows[index], index));
  }
  line["flows"] = std::move(flows);
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void json_append_end_line(std::string& out, bool interrupted, uint32_t unmatched_reports) {
  timestamp now;
  time_now(now);
  object_writer line(out);
  line.word("kind", "end");
  line.time("time", now);
  line.boolean("interrupted", interrupted);
  line.unsigned_number("unmatched_reports", unmatched_reports);
  line.end_line();
}

}  // namespace tarnstock
