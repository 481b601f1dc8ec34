#include "controller/report_rows.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <string_view>

#include "common/diagnostics.h"
#include "common/fixed_format.h"
#include "common/text_format.h"
#include "controller/output.h"

namespace tarnstock {

namespace {

constexpr const char* row_memory_error = "could not allocate memory for interval report";
constexpr double infinity = std::numeric_limits<double>::infinity();
// What a column shows for a value the daemon did not send.
constexpr const char* unknown_value_text = "n/a";

// Rows in a row a column may be more than one character too wide before it
// shrinks; it shrinks on the row after.
constexpr uint32_t shrink_patience = 5;

// Appends text right-aligned in a field of width characters, as "%*s" does.
void append_right(std::string& line, int width, std::string_view text) {
  if (static_cast<size_t>(width) > text.size()) {
    line.append(static_cast<size_t>(width) - text.size(), ' ');
  }
  line.append(text);
}

// Appends value as "%*.*f" does; precisions that format_fixed leaves (none
// of the table's) are printf's.
void append_fixed(std::string& line, int width, int precision, double value) {
  char text[fixed_text_room];
  const size_t length = format_fixed(text, sizeof text, value, precision);
  if (length > 0) {
    append_right(line, width, std::string_view(text, length));
  } else if (append_format(line, "%*.*f", width, precision, value) < 0) {
    throw std::bad_alloc();
  }
}

// Appends n as "%*d" does.
void append_int(std::string& line, int width, int n) {
  char text[16];
  const char* end = std::to_chars(text, text + sizeof text, n).ptr;  // always room
  append_right(line, width, std::string_view(text, static_cast<size_t>(end - text)));
}

report_column* visible_column(report_table& table, int32_t id) {
  if (id < 0 || id >= report_column_count) return nullptr;
  report_column& column = table.columns[static_cast<size_t>(id)];
  return column.visible ? &column : nullptr;
}

// The value truncated toward zero when that fits a signed 32-bit int; none
// for larger values, infinities and NaN, whose conversion C++ leaves
// undefined.
std::optional<int32_t> truncated_int(double value) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) return std::nullopt;
  return static_cast<int32_t>(value);
}

const char* symbolic_text(int32_t n) {
  switch (n) {
    case -1:
      return "UINT_MAX";
    case 65535:
      return "USHRT_MAX";
    case 2147483647:
      return "INT_MAX";
    default:
      return nullptr;
  }
}

// Decimal digits of the integer part, the sign not counted; 0 for a value
// that does not fit an int.
uint64_t integer_digits(std::optional<int32_t> n) {
  if (!n.has_value()) return 0;
  int64_t rest = *n < 0 ? -static_cast<int64_t>(*n) : *n;
  uint64_t digits = 1;
  while (rest >= 10) {
    rest /= 10;
    ++digits;
  }
  return digits;
}

uint64_t needed_with_labels(const report_column& column, uint64_t needed) {
  needed = std::max<uint64_t>(needed, std::strlen(column.header));
  return std::max<uint64_t>(needed, column.unit.size());
}

// Grows the column at once, shrinks it only after shrink_patience rows in a
// row that were more than one character too wide. Returns whether the width
// changed.
bool column_adapt_width(report_column& column, uint64_t needed) {
  if (column.width < needed) {
    column.width = needed;
    column.shrink_count = 0;
    return true;
  }
  if (column.width > needed + 1) {
    if (column.shrink_count >= shrink_patience) {
      column.width = needed;
      column.shrink_count = 0;
      return true;
    }
    ++column.shrink_count;
    return false;
  }
  column.shrink_count = 0;
  return false;
}

// Fields are two characters wider than the column, so neighbouring columns
// are always at least two blanks apart.
int field_width(const report_column& column) { return static_cast<int>(column.width + 2); }

// The value texts of one column: the width is adapted to the value and the
// value appended to line, for a visible column only. Return whether the
// width changed. They throw std::bad_alloc when memory runs out.
bool append_text_value(report_table& table, std::string& line, int32_t id, std::string_view text) {
  report_column* column = visible_column(table, id);
  if (column == nullptr) return false;
  const bool changed = column_adapt_width(*column, needed_with_labels(*column, text.size()));
  append_right(line, field_width(*column), text);
  return changed;
}

bool append_numeric_value(report_table& table, bool show_symbolic, std::string& line, int32_t id,
                          int precision, double value) {
  const std::optional<int32_t> n = truncated_int(value);
  if (show_symbolic && n.has_value()) {
    if (const char* symbol = symbolic_text(*n); symbol != nullptr) {
      return append_text_value(table, line, id, symbol);
    }
  }
  report_column* column = visible_column(table, id);
  if (column == nullptr) return false;
  uint64_t needed = integer_digits(n);
  if (precision != 0) needed += static_cast<uint64_t>(precision) + 1;
  const bool changed = column_adapt_width(*column, needed_with_labels(*column, needed));
  // A NaN computed at run time (0/0) has its sign bit set on common CPUs,
  // which printf shows as "-nan"; the table shows every NaN as "nan".
  if (std::isnan(value)) value = std::numeric_limits<double>::quiet_NaN();
  append_fixed(line, field_width(*column), precision, value);
  return changed;
}

void append_labels(report_table& table, int32_t id, row_texts& texts) {
  const report_column* column = visible_column(table, id);
  if (column == nullptr) return;
  append_right(texts.header_line, field_width(*column), column->header);
  append_right(texts.unit_line, field_width(*column), column->unit);
}

}  // namespace

bool add_text_column(report_table& table, row_texts& texts, int32_t id, const char* text) {
  try {
    const bool changed = append_text_value(table, texts.value_line, id, text);
    append_labels(table, id, texts);
    return changed;
  } catch (const std::bad_alloc&) {
    print_fatal(0, "%s", row_memory_error);
  }
}

bool add_numeric_column(report_table& table, bool show_symbolic, row_texts& texts, int32_t id,
                        int precision, double value) {
  try {
    const bool changed =
        append_numeric_value(table, show_symbolic, texts.value_line, id, precision, value);
    append_labels(table, id, texts);
    return changed;
  } catch (const std::bad_alloc&) {
    print_fatal(0, "%s", row_memory_error);
  }
}

const char* ca_state_text(uint32_t ca_state) {
  static constexpr const char* texts[] = {"open", "disorder", "cwr", "recover", "loss"};
  return ca_state < std::size(texts) ? texts[ca_state] : "unknown";
}

namespace {

// The kernel snapshot values in the order of their columns.
constexpr auto kernel_columns = tcp_fields_by(&tcp_field::column);

// Appends the values of columns 1 to the last of the report to line, each
// once and in order; returns whether any width changed.
bool append_report_values(report_table& table, const run_settings& settings,
                          const timestamp& first_report_begin, const report_record& r,
                          std::string& line) {
  bool changed = false;
  auto numeric = [&](int32_t id, int precision, double value) {
    changed |= append_numeric_value(table, settings.show_symbolic, line, id, precision, value);
  };
  auto text = [&](int32_t id, const char* value) {
    changed |= append_text_value(table, line, id, value);
  };
  // Kernel values are read as signed: a field of all ones shows as -1.
  auto kernel = [](uint32_t field) { return static_cast<double>(static_cast<int32_t>(field)); };

  const double interval = seconds_between(r.begin, r.end);
  const double bytes_per_second = static_cast<double>(r.bytes_written) / interval;
  const bool no_rtt = r.response_blocks_read == 0 || r.rtt_sum == 0;
  const bool no_iat = r.request_blocks_read == 0 || r.iat_sum == 0;
  const bool no_delay = r.request_blocks_read == 0 || r.delay_sum == 0;
  const double responses = r.response_blocks_read;
  const double requests = r.request_blocks_read;

  numeric(column_begin, 3, seconds_between(first_report_begin, r.begin));
  numeric(column_end, 3, seconds_between(first_report_begin, r.end));
  numeric(column_throughput, 6,
          settings.throughput_mib ? bytes_per_second * 0x1p-20 : bytes_per_second / 1e6 * 8);
  numeric(column_transactions, 2, responses / interval);
  numeric(column_requests, 0, r.request_blocks_written);
  numeric(column_responses, 0, r.response_blocks_written);
  numeric(column_rtt_min, 3, no_rtt ? infinity : r.rtt_min * 1000);
  numeric(column_rtt_avg, 3, no_rtt ? infinity : r.rtt_sum / responses * 1000);
  numeric(column_rtt_max, 3, no_rtt ? infinity : r.rtt_max * 1000);
  numeric(column_iat_min, 3, no_iat ? infinity : r.iat_min * 1000);
  numeric(column_iat_avg, 3, no_iat ? infinity : r.iat_sum / requests * 1000);
  numeric(column_iat_max, 3, no_iat ? infinity : r.iat_max * 1000);
  numeric(column_delay_min, 3, no_delay ? infinity : r.delay_min * 1000);
  numeric(column_delay_avg, 3, no_delay ? infinity : r.delay_sum / requests * 1000);
  numeric(column_delay_max, 3, no_delay ? infinity : r.delay_max * 1000);
  // In the order of their columns.
  for (const tcp_field& field : kernel_columns) {
    const uint32_t value = r.tcp.*field.value;
    const int32_t id = tcp_column(field);
    switch (field.shown) {
      case tcp_shown_microseconds:
        // The table shows milliseconds.
        numeric(id, 1, kernel(value) / 1000);
        break;
      case tcp_shown_ca_state:
        text(id, ca_state_text(value));
        break;
      default:
        numeric(id, 0, kernel(value));
        break;
    }
  }
  numeric(column_pmtu, 0, static_cast<uint32_t>(r.pmtu));
  // Unknown (an older daemon, or a kernel without the counter) is not 0.
  if ((r.counters.known & tcp_counter_total_retrans) != 0) {
    numeric(column_total_retrans, 0, kernel(r.counters.total_retrans));
  } else {
    text(column_total_retrans, unknown_value_text);
  }
  return changed;
}

// Appends the column header line and the column unit line in the widths the
// row left. Every column's width has been adapted once for the row by then,
// so these are the widths its value was printed in.
void append_label_lines(const report_table& table, std::string& out) {
  out.append(table.columns[column_flow].header);
  for (int32_t id = column_begin; id < report_column_count; ++id) {
    const report_column& column = table.columns[static_cast<size_t>(id)];
    if (column.visible) append_right(out, field_width(column), column.header);
  }
  out.push_back('\n');
  out.append(table.columns[column_flow].unit);
  for (int32_t id = column_begin; id < report_column_count; ++id) {
    const report_column& column = table.columns[static_cast<size_t>(id)];
    if (column.visible) append_right(out, field_width(column), column.unit);
  }
  out.push_back('\n');
}

}  // namespace

void print_report_row(report_table& table, run_settings& settings, int flow_number,
                      const timestamp& first_report_begin, const report_record& report) {
  std::string& out = settings.output_buffer;
  const size_t complete = out.size();
  try {
    std::string& row = table.row_text;
    row.clear();
    row.push_back(report.endpoint == endpoint_source ? 'S' : 'D');
    append_int(row, 3, flow_number);
    const bool changed = append_report_values(table, settings, first_report_begin, report, row);
    if (changed || table.row_count % header_repeat_rows == 0) append_label_lines(table, out);
    out.append(row);
    out.push_back('\n');
  } catch (const std::bad_alloc&) {
    out.resize(complete);  // what came before this row is still written
    output_flush(settings);
    print_fatal(0, "%s", row_memory_error);
  }
  ++table.row_count;  // wraps to 0 after 65535
  output_lines_added(settings);
}

}  // namespace tarnstock
