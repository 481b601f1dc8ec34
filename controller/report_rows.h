// The rows of the interval report table. Each interval report becomes one
// value line; the column header line and the column unit line are printed
// above the first row, above every 25th row and above every row in which a
// visible column changed width. Column widths are shared by all rows of all
// flows: a column grows at once to fit a value and shrinks back only on the
// sixth consecutive row in which it is more than one character too wide.
// Values that are -1, 65535 or 2147483647 once truncated to an int are
// printed as "UINT_MAX", "USHRT_MAX" and "INT_MAX" unless -p was given.
//
// Rows are built in buffers that the report_table keeps (row_text) and the
// run_settings own (output_buffer), so that printing a row allocates nothing
// once they have grown, and numbers are formatted by format_fixed
// (fixed_format.h), which gives the text of printf's "%.*f" many times
// faster.
//
// Thread safety: the functions change the report_table and run_settings they
// are given and no other state (output.h's EPIPE flag is atomic); with one
// lock held around report dispatch and output_flush, rows may be printed from
// several threads.
#pragma once

#include <cstdint>
#include <string>

#include "common/records.h"
#include "common/timestamp.h"
#include "controller/report_columns.h"
#include "controller/run_settings.h"

namespace tarnstock {

// Rows after which the column headers are printed again.
constexpr uint16_t header_repeat_rows = 25;

// The three texts of one row while it is built.
struct row_texts {
  std::string header_line;  // the column header line
  std::string unit_line;    // the column unit line
  std::string value_line;   // the row itself
};

// Appends the numeric value of column id, with precision decimals, to the
// three texts, right-aligned in fields two characters wider than the
// column's width, after adapting the width to the value. With show_symbolic
// a value that truncates to -1, 65535 or 2147483647 is appended as its
// symbolic text by add_text_column. A hidden column appends nothing.
// Returns whether the column's width changed. An id outside 0 to 32 appends
// nothing and returns false.
bool add_numeric_column(report_table& table, bool show_symbolic, row_texts& texts, int32_t id,
                        int precision, double value);

// The same for a text value.
bool add_text_column(report_table& table, row_texts& texts, int32_t id, const char* text);

// The text of column 29 for a tcpi_ca_state value: "open", "disorder",
// "cwr", "recover", "loss", else "unknown".
const char* ca_state_text(uint32_t ca_state);

// Prints one interval report of flow flow_number as a table row, with the
// column header and unit lines before it when the header rule asks for them,
// and counts the row. The lines are appended to settings.output_buffer and
// so wait there within an output_batch (output.h), else are written at once.
// first_report_begin is the begin time of the endpoint's first report, the
// zero of the begin and end columns. When memory runs out, the rows before
// are written and the process ends with a fatal error.
void print_report_row(report_table& table, run_settings& settings, int flow_number,
                      const timestamp& first_report_begin, const report_record& report);

}  // namespace tarnstock
