// Fuzzes the option parser with the controller's option table: any command
// line (NUL-separated words) in both orders, every accessor and the
// mutual-exclusion bookkeeping over the occurrences. Checks that the two
// orders read the same options, that the order without keep_order puts
// every option before the words, and that arguments match their option's
// kind.
#include <cstring>
#include <vector>

#include "common/option_parser.h"
#include "controller/command_line.h"
#include "fuzz/fuzz_support.h"

namespace tarnstock {
namespace {

// The options of a parse (entry index and argument) without the words.
std::vector<std::pair<int32_t, std::string>> options_of(const option_parser& parser) {
  std::vector<std::pair<int32_t, std::string>> options;
  for (int32_t i = 0; i < option_parser_count(parser); ++i) {
    if (option_parser_code(parser, i) != 0) {
      options.emplace_back(parser.occurrences[i].entry_index, option_parser_argument(parser, i));
    }
  }
  return options;
}

void check_occurrences(const option_parser& parser, bool keep_order) {
  bool word_seen = false;
  for (int32_t i = 0; i < option_parser_count(parser); ++i) {
    const option_entry* entry = option_parser_entry(parser, i);
    fuzz_require(entry != nullptr, "an occurrence in range has an entry");
    const char* name = option_parser_display_name(parser, i);
    const char* argument = option_parser_argument(parser, i);
    if (entry->code == 0) {
      fuzz_require(std::strcmp(name, "-") == 0, "a word is shown as \"-\"");
      word_seen = true;
      continue;
    }
    fuzz_require(keep_order || !word_seen, "without keep_order every option precedes the words");
    fuzz_require(name[0] == '-' && name[1] != '\0', "an option is shown with its dash");
    fuzz_require(option_parser_used(parser, entry->code), "a present option counts as used");
    if (entry->argument == argument_none) {
      fuzz_require(argument[0] == '\0', "an option without argument carries none");
    }
    if (entry->argument == argument_required) {
      fuzz_require(argument[0] != '\0', "a required argument is never empty");
    }
  }
  const int32_t count = option_parser_count(parser);
  fuzz_require(option_parser_entry(parser, count) == nullptr, "no entry past the end");
  fuzz_require(option_parser_code(parser, -1) == 0, "no code before the start");
  fuzz_require(option_parser_argument(parser, count)[0] == '\0', "no argument past the end");
}

// Claims every occurrence in turn, as the controller does for one context.
void check_exclusions(const option_parser& parser) {
  exclusion_state state;
  fuzz_require(exclusion_init(parser, state), "the controller's table has groups");
  for (int32_t i = 0; i < option_parser_count(parser); ++i) {
    int32_t other = -1;
    if (exclusion_check_and_set(parser, state, i, other)) {
      fuzz_require(other >= 0 && other < i, "a conflict names an earlier occurrence");
      fuzz_require(option_parser_code(parser, other) != option_parser_code(parser, i),
                   "an option never conflicts with itself");
    }
  }
  exclusion_reset(state);
  exclusion_free(state);
}

}  // namespace
}  // namespace tarnstock

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnstock;
  const fuzz_command_line line("tarnstock", data, size);
  option_parser ordered;
  option_parser grouped;
  fuzz_require(
      option_parser_parse(ordered, line.argc(), line.argv.data(), controller_option_table(), true),
      "parsing in order runs");
  fuzz_require(
      option_parser_parse(grouped, line.argc(), line.argv.data(), controller_option_table(), false),
      "parsing options first runs");
  const char* error = option_parser_error(grouped);
  fuzz_require((error == nullptr) == (option_parser_error(ordered) == nullptr),
               "both orders accept the same command lines");
  if (error != nullptr) {
    fuzz_require(std::strcmp(error, option_parser_error(ordered)) == 0,
                 "both orders report the same error");
    fuzz_require(option_parser_count(grouped) == 0, "a refused line keeps no occurrences");
  } else {
    check_occurrences(ordered, true);
    check_occurrences(grouped, false);
    fuzz_require(options_of(ordered) == options_of(grouped), "both orders read the same options");
    fuzz_require(option_parser_count(ordered) == option_parser_count(grouped),
                 "both orders keep every word");
    check_exclusions(grouped);
  }
  option_parser_free(ordered);
  option_parser_free(grouped);
  return 0;
}
