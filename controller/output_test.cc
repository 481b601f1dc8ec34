/*
 * Runs the report output against a real log file in a temporary directory and against standard
 * output captured at its descriptor. The tests drive the fixture's run_settings through
 * log_file_open, direct writes and batches, then re-read the file while it is still open, so that
 * they see when text arrives and not just what arrives. The order of the steps matters: a batch
 * has to end inside the captured call for its text to be caught, and the log has to be open before
 * rows are expected in it.
 */
#include "controller/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/captured_output.h"
#include "controller/report_rows.h"

namespace tarnstock {
namespace {

// Reads through a stream of its own, so it sees what has reached the file and not what the writer
// still buffers. A file that cannot be opened gives an empty string as well.
std::string file_text(const std::string& path) {
  std::ifstream stream(path);
  std::stringstream text;
  text << stream.rdbuf();
  return text.str();
}

// "tarnstock-YYYY-MM-DD-hh:mm:ss.log", digits where the pattern has 9.
bool matches_time_name(const std::string& name) {
  const std::string pattern = "tarnstock-9999-99-99-99:99:99.log";
  // Equal lengths keep the loop's index valid in both strings.
  if (name.size() != pattern.size()) return false;
  for (size_t k = 0; k < name.size(); ++k) {
    // The condition is true on a mismatch: '2' passes where the pattern has 9, while '-' has to
    // match itself. The cast is needed because isdigit is undefined for negative char values.
    if (pattern[k] == '9' ? !std::isdigit(static_cast<unsigned char>(name[k]))
                          : name[k] != pattern[k]) {
      return false;
    }
  }
  return true;
}

// Each test works in a fresh directory of its own, removed afterwards.
class ControllerLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char pattern[] = "/tmp/tarnstock-output-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    path = directory + "/out.log";
  }
  void TearDown() override {
    // A test may leave its log open; it is let go before the directory is removed.
    settings.log_file.reset();
    // With an error code remove_all reports a failure here instead of throwing out of TearDown.
    std::error_code failure;
    std::filesystem::remove_all(directory, failure);
    EXPECT_FALSE(failure) << "cannot remove " << directory << ": " << failure.message();
  }

  std::string directory;
  // The log's place inside the directory; SetUp does not create the file.
  std::string path;
  // gtest builds a new fixture for each test, so tests start from the default settings.
  // BatchedLinesKeepTheirPlace counts on print_to_screen being on by default.
  run_settings settings;
  std::string error;
};

TEST_F(ControllerLogFile, DefaultNameIsProgramAndTime) {
  EXPECT_EQ(log_file_default_name("tarnstock", "2024-05-01-12:34:56"),
            "tarnstock-2024-05-01-12:34:56.log");

  // The default name has no directory part, so the log lands in the working directory, which is
  // switched for the call. The result is checked only after switching back, so that a failed open
  // does not leave later tests in a directory that TearDown removes.
  char* previous = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(directory.c_str()), 0);
  const bool opened = log_file_open(settings, "tarnstock", error);
  ASSERT_EQ(chdir(previous), 0);
  std::free(previous);
  ASSERT_TRUE(opened) << error;
  ASSERT_TRUE(settings.log_path.has_value());
  EXPECT_TRUE(matches_time_name(*settings.log_path)) << *settings.log_path;
  EXPECT_EQ(access((directory + "/" + *settings.log_path).c_str(), F_OK), 0);
}

TEST_F(ControllerLogFile, ExistingFileNeedsOverwrite) {
  settings.log_path = path;
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // log_file_open looks at it.
  std::ofstream(path) << "old run\n";
  EXPECT_FALSE(log_file_open(settings, "tarnstock", error));
  EXPECT_EQ(error, "log file exists");
  EXPECT_EQ(file_text(path), "old run\n");

  settings.overwrite_log = true;
  ASSERT_TRUE(log_file_open(settings, "tarnstock", error)) << error;
  EXPECT_TRUE(log_file_close(settings, error));
  // Opening truncated the old text and nothing was written since.
  EXPECT_EQ(file_text(path), "");
}

TEST_F(ControllerLogFile, UnopenableFileIsNamed) {
  // The directory "missing" does not exist: the check for an existing file passes, and fopen then
  // fails because it creates no directories.
  settings.log_path = directory + "/missing/out.log";
  EXPECT_FALSE(log_file_open(settings, "tarnstock", error));
  EXPECT_EQ(error, "could not open logfile '" + directory + "/missing/out.log'");
}

TEST_F(ControllerLogFile, WriteOutputGoesWhereTheOptionsSay) {
  const struct {
    bool print_to_screen;
    bool write_log_file;
    const char* screen;
    const char* log;
  } cases[] = {
      {true, false, "row 7\n", ""},        // default
      {true, true, "row 7\n", "row 7\n"},  // -w
      {false, true, "", "row 7\n"},        // -q -w
      {false, false, "", ""},              // -q
  };
  for (const auto& c : cases) {
    settings.log_path = path;
    // From the second case on the file exists already; overwriting also empties it, so a case does
    // not see the text of the one before.
    settings.overwrite_log = true;
    ASSERT_TRUE(log_file_open(settings, "tarnstock", error)) << error;
    settings.print_to_screen = c.print_to_screen;
    settings.write_log_file = c.write_log_file;
    // The log file is open in all four cases, so an empty log shows that write_log_file held the
    // text back.
    const std::string written =
        captured_output(STDOUT_FILENO, [&] { write_output(settings, "row %d\n", 7); });
    EXPECT_EQ(written, c.screen) << c.print_to_screen << c.write_log_file;
    // Flushed at once: readable before the file is closed.
    EXPECT_EQ(file_text(path), c.log) << c.print_to_screen << c.write_log_file;
    ASSERT_TRUE(log_file_close(settings, error));
  }
}

// Queues one line as the row printer does.
void add_line(run_settings& settings, const std::string& line) {
  settings.output_buffer += line;
  output_lines_added(settings);
}

// Within a batch the lines wait; anything written meanwhile follows them,
// on the screen and in the log alike, and the batch's end writes the rest.
TEST_F(ControllerLogFile, BatchedLinesKeepTheirPlace) {
  settings.log_path = path;
  ASSERT_TRUE(log_file_open(settings, "tarnstock", error)) << error;
  settings.write_log_file = true;
  const std::string written = captured_output(STDOUT_FILENO, [&] {
    {
      const output_batch batch(settings);
      add_line(settings, "row 1\n");
      {
        const output_batch inner(settings);  // ends without writing: the outer one does
        add_line(settings, "row 2\n");
      }
      // The inner batch has ended by now, yet both rows still wait.
      EXPECT_EQ(file_text(path), "");
      // The text joins the same buffer behind rows 1 and 2, and the flush writes all three in that
      // order. The batch stays open, so row 3 waits again.
      write_output(settings, "final %d\n", 1);
      EXPECT_EQ(file_text(path), "row 1\nrow 2\nfinal 1\n");
      add_line(settings, "row 3\n");
      EXPECT_EQ(file_text(path), "row 1\nrow 2\nfinal 1\n");
    }
    EXPECT_EQ(file_text(path), "row 1\nrow 2\nfinal 1\nrow 3\n");
    add_line(settings, "row 4\n");  // no batch: at once
    EXPECT_EQ(file_text(path), "row 1\nrow 2\nfinal 1\nrow 3\nrow 4\n");
  });
  EXPECT_EQ(written, file_text(path));
  EXPECT_TRUE(settings.output_buffer.empty());
}

// A long batch is written once it holds output_buffer_limit bytes, and
// closing the log writes what still waits.
TEST_F(ControllerLogFile, FullBufferAndClosedLogWriteTheWaitingLines) {
  // Lines of 100 bytes, newline included, are added while the total stays under 65536: the loop
  // stops at 655 lines, 65500 bytes. The next line makes 65600 and triggers the write; "last\n"
  // then waits until the close, giving 65605.
  settings.log_path = path;
  ASSERT_TRUE(log_file_open(settings, "tarnstock", error)) << error;
  settings.write_log_file = true;
  settings.print_to_screen = false;
  const std::string line(99, 'x');
  // Outlives log_file_close; by then the buffer is empty, so its end has nothing left to write.
  const output_batch batch(settings);
  size_t added = 0;
  while (added + 100 < output_buffer_limit) {
    add_line(settings, line + "\n");
    added += 100;
  }
  EXPECT_EQ(file_text(path), "");
  add_line(settings, line + "\n");
  EXPECT_EQ(file_text(path).size(), added + 100);
  add_line(settings, "last\n");
  ASSERT_TRUE(log_file_close(settings, error)) << error;
  EXPECT_EQ(file_text(path).size(), added + 105);
}

// Rows printed in a batch reach screen and log byte for byte as rows
// printed one by one reach the screen.
TEST_F(ControllerLogFile, BatchedRowsMatchRowsWrittenAtOnce) {
  report_table table;
  const timestamp first{100, 0};
  auto print_rows = [&](report_table& into) {
    // Starting the table afresh on each call lets both passes begin from the same state; otherwise
    // widths grown in the first pass could change the rows of the second.
    report_table_init(into);
    for (uint32_t k = 0; k < 30; ++k) {
      report_record report;
      report.begin = {100 + k, 0};
      report.end = {101 + k, 250000000};
      report.bytes_written = 1000003 * (k % 7);
      // Runs from 0 to 24389 (29 cubed), so from one digit to five.
      report.request_blocks_written = k * k * k;  // widths grow now and then
      report.tcp.tcpi_rtt = 1000 + 7 * k;
      print_report_row(into, settings, static_cast<int>(k % 3), first, report);
    }
  };
  const std::string one_by_one = captured_output(STDOUT_FILENO, [&] { print_rows(table); });
  // Makes sure that rows were printed, since two empty texts would compare equal below.
  ASSERT_NE(one_by_one.find("S  2"), std::string::npos);

  settings.log_path = path;
  ASSERT_TRUE(log_file_open(settings, "tarnstock", error)) << error;
  settings.write_log_file = true;
  const std::string written = captured_output(STDOUT_FILENO, [&] {
    {
      const output_batch batch(settings);
      print_rows(table);
      // Holds only while the 30 rows together stay below output_buffer_limit.
      EXPECT_EQ(file_text(path), "");
    }
  });
  EXPECT_EQ(written, one_by_one);
  EXPECT_EQ(file_text(path), one_by_one);
}

}  // namespace
}  // namespace tarnstock
