/*
 * Turns the daemon's arguments into settings in two passes: the option parser first splits argv by
 * the option table, then each occurrence is converted and stored in command-line order, so a
 * repeated -b or -p keeps its last value. The start-up checks work on the finished settings and
 * must therefore run after the reading. Bad input is not reported back to the caller: a message is
 * printed and the process exits, so a reading that returns has accepted every option.
 */
#include "daemon/command_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/diagnostics.h"
#include "common/version_text.h"
#include "daemon/worker_pool.h"

namespace tarnstock {

namespace {

// One option a line, as in the other programs' tables.
// clang-format off
const option_entry daemon_options[] = {
    {'a', "allow", argument_required, 0, nullptr},
    {'b', nullptr, argument_required, 0, nullptr},
    {'c', nullptr, argument_required, 0, nullptr},
    {'d', nullptr, argument_none, 0, nullptr},
    {'h', "help", argument_none, 0, nullptr},
    {'m', nullptr, argument_required, 0, nullptr},
    {'p', nullptr, argument_required, 0, nullptr},
    {'r', "realtime", argument_none, 0, nullptr},
    {'t', nullptr, argument_required, 0, nullptr},
    {'v', "version", argument_none, 0, nullptr},
    {'w', nullptr, argument_required, 0, nullptr},
    {0, nullptr, argument_none, 0, nullptr},
};
// clang-format on

void print_help() {
  // The text is a printf format, so a literal percent sign added to it must be doubled. The limits
  // 64 and 16 are written out here and have to be kept in step with the constants that enforce
  // them.
  std::printf(
      "Usage: %s [OPTION]...\n"
      "Advanced TCP traffic generator for Linux, FreeBSD, and Mac OS X.\n\n"
      "Mandatory arguments to long options are mandatory for short options too.\n"
      "  -a, --allow=NET[,NET]...\n"
      "                 take XML-RPC calls only from these networks (ADDRESS or\n"
      "                 ADDRESS/PREFIX, IPv4 or IPv6). Default: anyone, as a test\n"
      "                 may span any hosts; use it with -b wherever untrusted\n"
      "                 networks reach this host\n"
      "  -b ADDR        XML-RPC server bind address\n"
      "  -c #           bound daemon to specific CPU. First CPU is 0\n"
      "  -d             don't fork into background, log to stderr\n"
      "  -h, --help     display this help and exit\n"
      "  -m BYTES       memory limit of all flows' block buffers, K/M/G suffixes (default: 1G)\n"
      "  -p #           XML-RPC server port\n"
      "  -r, --realtime run the flows at real-time priority (SCHED_FIFO), so that\n"
      "                 they keep their timing on a busy host; needs root or\n"
      "                 CAP_SYS_NICE. A pushy or bulk flow then takes a processor\n"
      "                 from every ordinary program\n"
      "  -t #           number of worker threads that move the test data, 1 to 64\n"
      "                 (default: the online processors, at most 16; 1 with -c)\n"
      "  -w DIR         target directory for dump files. The daemon must be run as root\n"
      "  -v, --version  print version information and exit\n",
      program_name);
}

// Since this never returns, the last two cases of read_occurrence can end with it and need no
// break.
[[noreturn]] void exit_with_usage_hint() {
  print_usage_hint();
  std::exit(EXIT_FAILURE);
}

// The message goes through "%s" rather than serving as the format, so a percent sign in it is
// printed as it stands.
[[noreturn]] void command_line_error(const char* message) {
  print_diagnostic(diag_error, 0, "%s", message);
  exit_with_usage_hint();
}

// The first whitespace-separated word of the argument, as "%s" scans it.
bool scan_word(const char* argument, std::string& word) {
  // sscanf's "%s" has no length limit, so the buffer gets room for the whole argument plus its
  // terminator, the longest a word can be.
  word.assign(std::string(argument).size() + 1, '\0');
  // An empty or all-blank argument gives EOF instead of 1. The word has been overwritten with zero
  // bytes by then.
  if (std::sscanf(argument, "%s", word.data()) != 1) return false;
  // Cuts off the unused zero bytes: "ab cd" makes a buffer of 6, the scan writes "ab", and the
  // size becomes 2.
  word.resize(std::char_traits<char>::length(word.c_str()));
  return true;
}

// A whole number from 1 to max_worker_threads, with nothing after it.
bool parse_worker_threads(const char* argument, int32_t& out) {
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
  // reject a good number.
  errno = 0;
  const long value = std::strtol(argument, &end, 10);
  // In order: no digits at all, text after the number ("8x"), a value too large for long, and the
  // range. Leading blanks pass, as strtol skips them.
  if (end == argument || *end != '\0' || errno != 0 || value < 1 || value > max_worker_threads) {
    return false;
  }
  // The range check has made this narrowing lossless; on failure the setting keeps its former
  // value.
  out = static_cast<int32_t>(value);
  return true;
}

void read_occurrence(const option_parser& parser, int32_t i, daemon_settings& out) {
  const char* argument = option_parser_argument(parser, i);
  switch (option_parser_code(parser, i)) {
    case 'a': {
      std::string error;
      if (!allowed_networks_parse(argument, out.allowed, error)) command_line_error(error.c_str());
      break;
    }
    case 'b':
      if (!scan_word(argument, out.bind_address))
        command_line_error("failed to parse bind address");
      break;
    case 'c': {
      unsigned cpu = 0;
      if (std::sscanf(argument, "%u", &cpu) != 1) command_line_error("failed to parse CPU number");
      out.cpu = static_cast<int32_t>(cpu);  // 4294967295 reads as -1 and fails the CPU check
      // CPU 0 is a valid choice, so the number alone cannot tell whether -c was used;
      // daemon_worker_count needs to know.
      out.cpu_given = true;
      break;
    }
    case 'd':
      out.foreground = true;
      break;
    case 'h':
      // Help ends the process in the middle of the reading: "-h -t x" prints the help, while "-t x
      // -h" stops at the bad thread number first.
      print_help();
      std::exit(EXIT_SUCCESS);
    case 'm':
      if (!parse_memory_limit(argument, out.memory_limit)) {
        command_line_error(
            "failed to parse memory limit, expected a number of bytes above 0 "
            "with an optional K, M or G");
      }
      break;
    case 'p':
      if (std::sscanf(argument, "%u", &out.port) != 1)
        command_line_error("failed to parse port number");
      break;
    case 'r':
      out.realtime = true;
      break;
    case 't':
      if (!parse_worker_threads(argument, out.worker_threads)) {
        command_line_error(
            "failed to parse number of worker threads, expected a whole number "
            "from 1 to 64");
      }
      break;
    case 'v':
      print_version_text(stdout, program_name);
      std::exit(EXIT_SUCCESS);
    case 'w':
      out.dump_directory = argument;
      // Decides later whether an unusable directory ends start-up or only draws a warning.
      out.dump_directory_given = true;
      break;
    // Code 0 also ends the option table, so it belongs to no option and its text is refused rather
    // than ignored.
    case 0:
      print_diagnostic(diag_error, 0, "invalid argument: %s", argument);
      exit_with_usage_hint();
    // Reached by a code that has a row in the table but no case here; a new option needs both.
    default:
      print_diagnostic(diag_error, 0, "uncaught option: %s", argument);
      exit_with_usage_hint();
  }
}

// Creating a file takes write permission on the directory and search permission to reach the
// entry. stat follows symbolic links, so a link to a directory passes; an empty path fails.
bool directory_is_writable(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         access(path.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

void daemon_read_command_line(int argc, char** argv, option_parser& parser, daemon_settings& out) {
  // A false result means only that memory ran out; mistakes in the command line are fetched
  // separately below, before any setting is touched.
  if (!option_parser_parse(parser, argc, argv, daemon_options, false)) {
    print_fatal(0, "could not allocate memory for option parser");
  }
  if (const char* error = option_parser_error(parser); error != nullptr) command_line_error(error);
  for (int32_t i = 0; i < option_parser_count(parser); ++i) read_occurrence(parser, i, out);
}

void daemon_check_dump_directory(daemon_settings& out) {
  if (!out.dump_directory_given) {
    // With a null buffer getcwd allocates the result, which is freed after the copy. If it fails,
    // the path becomes empty and the check below takes the warning route.
    char* working_directory = getcwd(nullptr, 0);
    out.dump_directory = working_directory != nullptr ? working_directory : "";
    std::free(working_directory);
  }
  if (directory_is_writable(out.dump_directory)) {
    // File names are appended directly, so "/tmp" becomes "/tmp/" while "/" stays. back() needs a
    // non-empty string, which the check above ensures.
    if (out.dump_directory.back() != '/') out.dump_directory += '/';
    return;
  }
  if (out.dump_directory_given) {
    print_diagnostic(diag_error, 0,
                     "the dump directory %s for tcpdumps does either not exist or you have "
                     "insufficient permissions to write to it",
                     out.dump_directory.c_str());
    exit_with_usage_hint();
  }
  print_diagnostic(diag_warning, 0,
                   "tcpdumping will not be available since you don't have sufficient permissions "
                   "to write to %s",
                   out.dump_directory.c_str());
}

int32_t daemon_worker_count(const daemon_settings& in) {
  // parse_worker_threads accepts nothing below 1, so 0 can stand for "not given".
  if (in.worker_threads > 0) return in.worker_threads;
  if (in.cpu_given) return 1;
  return default_worker_count();
}

void daemon_check_cpu_number(const daemon_settings& in) {
  if (in.cpu < 0) {
    print_diagnostic(diag_error, 0, "CPU binding failed. Given CPU ID is negative");
    std::exit(EXIT_FAILURE);
  }
  if (in.cpu > sysconf(_SC_NPROCESSORS_ONLN)) {
    print_diagnostic(diag_error, 0,
                     "CPU binding failed. Given CPU ID is higher then available CPU cores");
    std::exit(EXIT_FAILURE);
  }
}

}  // namespace tarnstock
