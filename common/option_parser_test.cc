/*
 * Runs the parser and the exclusion bookkeeping over tables of command lines and compares
 * occurrences, error texts and conflicts with literal expectations. The fixture owns one parser;
 * parse() puts a program name in front of the words and reads them against test_table, and the
 * case loops free the parser before each round. Exclusion tests parse first, because
 * exclusion_init sizes its slots from the parser's group_count. The replaced operator new is armed
 * through allocations_left in the memory test alone and passes requests on to malloc otherwise.
 */
#include "common/option_parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Allocations left before operator new fails once; negative while failure is
// off. Lets a test run the parser out of memory at every allocation in turn.
// The replacement pairs malloc with free; g++ cannot see that once it inlines
// the pair into a new-expression and warns of a mismatch.
static std::atomic<long> allocations_left{-1};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// With n allocations left, n requests succeed and the next one throws. Starting from 2, the
// counter goes to 1 and 0 with both requests served; the third finds 0, sets -1 and throws, which
// also switches the failure off again.
void* operator new(std::size_t size) {
  long left = allocations_left.load();
  // A failed exchange reloads left, so the loop retries with the current count and stops once it
  // is negative. After a successful exchange left still holds the value before the decrement,
  // which the next test relies on.
  while (left >= 0 && !allocations_left.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) throw std::bad_alloc();
  // malloc(0) may return null, while operator new must return a non-null pointer even for size 0.
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may choose the sized form, so it has to end in free as well, to match the malloc
// above.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tarnstock {
namespace {

// The closing 0 stops the table copy and the exclusion loops. The largest number in these lists,
// 2, becomes the parser's group_count and so the slot count the exclusion tests expect.
constexpr int32_t group_a[] = {1, 0};
constexpr int32_t group_b[] = {1, 2, 0};
constexpr int32_t group_c[] = {2, 0};

// Prefix pairs: log/log-file differ in code, debug/debugging are aliases,
// color/colour differ only in argument kind, stop comes after two longer
// names it prefixes. A, B and C share groups 1 and 2 pairwise.
// One option a line, as in the programs' tables.
// clang-format off
const option_entry test_table[] = {
    {'q', "quiet", argument_none, 0, nullptr},
    {'w', "wait", argument_none, 0, nullptr},
    {'n', "flows", argument_required, 7, nullptr},
    {'U', nullptr, argument_required, 0, nullptr},
    {'h', "help", argument_optional, 0, nullptr},
    {'l', "log", argument_required, 0, nullptr},
    {'L', "log-file", argument_optional, 0, nullptr},
    {'d', "debug", argument_none, 0, nullptr},
    {'d', "debugging", argument_none, 0, nullptr},
    {'c', "color", argument_none, 0, nullptr},
    {'c', "colour", argument_required, 0, nullptr},
    {128, "stop-all", argument_none, 0, nullptr},
    {129, "stop-one", argument_none, 0, nullptr},
    {130, "stop", argument_none, 0, nullptr},
    {'A', "alpha", argument_none, 0, group_a},
    {'B', "beta", argument_none, 0, group_b},
    {'C', nullptr, argument_none, 0, group_c},
    {0, nullptr, argument_none, 0, nullptr},
};
// clang-format on

// Holds a command line with its program name in front, as main receives it.
struct command_line {
  // Stores the pointers, not the text, so the words must outlive this object. There is no null
  // pointer at the end; the parser is bounded by argc, which is 1 for an empty word list.
  explicit command_line(const std::vector<const char*>& words) {
    argv.push_back("prog");
    argv.insert(argv.end(), words.begin(), words.end());
  }
  int argc() const { return static_cast<int>(argv.size()); }
  std::vector<const char*> argv;
};

class OptionParser : public ::testing::Test {
 protected:
  ~OptionParser() override { option_parser_free(parser); }

  // The command line is gone when this returns. The parser stays readable because each occurrence
  // holds its own string copy of the argument.
  bool parse(const std::vector<const char*>& words, bool keep_order = false) {
    const command_line line(words);
    return option_parser_parse(parser, line.argc(), line.argv.data(), test_table, keep_order);
  }

  option_parser parser;
};

// Code 0 with display name "-" stands for a non-option word, whose text is then in argument.
struct expected_occurrence {
  int32_t code;
  const char* display_name;
  const char* argument;
};

struct accepted_case {
  const char* text;
  std::vector<const char*> words;
  bool keep_order;
  std::vector<expected_occurrence> occurrences;
};

// Both word orders are covered through keep_order. In the default order "a", "-q" yields -q first,
// since "a" is held back until the options are read.
TEST_F(OptionParser, AcceptedCommandLines) {
  // Some cases depend on table order. "--stop" first meets stop-all and stop-one, which makes it
  // ambiguous, until the exact name further down settles it as 130. "--deb" matches two aliases
  // and is shown under the first, "--debug". The byte \x80 matches code 128 only because it is
  // compared as an unsigned char; where char is signed it would be -128.
  const std::vector<accepted_case> cases = {
      {"program name only", {}, false, {}},
      {"cluster", {"-qw"}, false, {{'q', "-q", ""}, {'w', "-w", ""}}},
      {"attached argument", {"-U8192"}, false, {{'U', "-U", "8192"}}},
      {"argument as next word", {"-U", "8192"}, false, {{'U', "-U", "8192"}}},
      {"argument beginning with -", {"-n", "-5"}, false, {{'n', "-n", "-5"}}},
      {"argument that is --", {"-n", "--"}, false, {{'n', "-n", "--"}}},
      {"argument attached after cluster", {"-qn5"}, false, {{'q', "-q", ""}, {'n', "-n", "5"}}},
      {"argument next after cluster", {"-qn", "5"}, false, {{'q', "-q", ""}, {'n', "-n", "5"}}},
      {"optional attached", {"-hsocket"}, false, {{'h', "-h", "socket"}}},
      {"optional not taken from next word",
       {"-h", "socket"},
       false,
       {{'h', "-h", ""}, {0, "-", "socket"}}},
      {"short code compared as unsigned byte", {"-\x80"}, false, {{128, "-\x80", ""}}},
      {"long unique prefix with =", {"--flo=3"}, false, {{'n', "--flows", "3"}}},
      {"long argument as next word", {"--flows", "--quiet"}, false, {{'n', "--flows", "--quiet"}}},
      {"value split at first =", {"--flows=a=b"}, false, {{'n', "--flows", "a=b"}}},
      {"long optional with empty =", {"--help="}, false, {{'h', "--help", ""}}},
      {"long optional with value", {"--he=x"}, false, {{'h', "--help", "x"}}},
      {"long optional not taken from next word",
       {"--help", "x"},
       false,
       {{'h', "--help", ""}, {0, "-", "x"}}},
      {"exact name that prefixes another", {"--log", "f"}, false, {{'l', "--log", "f"}}},
      {"prefix of the longer name only", {"--log-"}, false, {{'L', "--log-file", ""}}},
      {"prefix shared by aliases", {"--deb"}, false, {{'d', "--debug", ""}}},
      {"exact match after ambiguous ones", {"--stop"}, false, {{130, "--stop", ""}}},
      {"non-option words after options",
       {"a", "-q", "", "-", "-n", "1", "b", "--", "-w", "c"},
       false,
       {{'q', "-q", ""},
        {'n', "-n", "1"},
        {0, "-", "a"},
        {0, "-", ""},
        {0, "-", "-"},
        {0, "-", "b"},
        {0, "-", "-w"},
        {0, "-", "c"}}},
      {"non-option words in order, after -- last",
       {"a", "-q", "", "-", "-n", "1", "--", "-w", "c", "b"},
       true,
       {{0, "-", "a"},
        {'q', "-q", ""},
        {0, "-", ""},
        {0, "-", "-"},
        {'n', "-n", "1"},
        {0, "-", "-w"},
        {0, "-", "c"},
        {0, "-", "b"}}},
      {"words after -- are not read",
       {"-q", "--", "-n", "5", "-x"},
       false,
       {{'q', "-q", ""}, {0, "-", "-n"}, {0, "-", "5"}, {0, "-", "-x"}}},
  };
  for (const accepted_case& c : cases) {
    // option_parser_parse frees the parser too; the explicit call also shows that freeing an empty
    // parser and then parsing again works.
    option_parser_free(parser);
    ASSERT_TRUE(parse(c.words, c.keep_order)) << c.text;
    // EXPECT_STREQ against nullptr accepts only a null pointer, so an empty error text would fail.
    EXPECT_STREQ(option_parser_error(parser), nullptr) << c.text;
    // Fatal on a mismatch, because the loop below indexes c.occurrences by the parser's count.
    ASSERT_EQ(option_parser_count(parser), static_cast<int32_t>(c.occurrences.size())) << c.text;
    for (int32_t i = 0; i < option_parser_count(parser); ++i) {
      const expected_occurrence& e = c.occurrences[i];
      EXPECT_EQ(option_parser_code(parser, i), e.code) << c.text << " #" << i;
      EXPECT_STREQ(option_parser_display_name(parser, i), e.display_name) << c.text << " #" << i;
      EXPECT_STREQ(option_parser_argument(parser, i), e.argument) << c.text << " #" << i;
    }
  }
}

// error is the full expected text, compared character by character.
struct refused_case {
  const char* text;
  std::vector<const char*> words;
  const char* error;
};

// A bad command line still makes the parse return true; the refusal shows in the error text and in
// the discarded occurrences.
TEST_F(OptionParser, RefusedCommandLines) {
  // Unrecognized and ambiguous options are quoted as typed, value included, as in '--st=1'. Once
  // an entry is found the message uses its full name, so "--flo=" complains about '--flows'.
  // "--lo" is ambiguous because log and log-file have different codes; "--col" because color and
  // colour share a code but not an argument kind.
  const std::vector<refused_case> cases = {
      {"unknown short", {"-x"}, "invalid option -- x"},
      {"unknown short in cluster", {"-qx"}, "invalid option -- x"},
      {"byte matching no code", {"-\x90"}, "invalid option -- \x90"},
      {"short without argument", {"-n"}, "option requires an argument -- n"},
      {"short with empty next word", {"-n", ""}, "option requires an argument -- n"},
      {"short without argument in cluster", {"-qn"}, "option requires an argument -- n"},
      {"unknown long", {"--nope"}, "unrecognized option '--nope'"},
      {"unknown long with value", {"--nope=1"}, "unrecognized option '--nope=1'"},
      {"prefix of different codes", {"--lo"}, "option '--lo' is ambiguous"},
      {"prefix of different codes with value", {"--st=1"}, "option '--st=1' is ambiguous"},
      {"prefix of different argument kinds", {"--col"}, "option '--col' is ambiguous"},
      {"value for option without argument",
       {"--qu=1"},
       "option '--quiet' doesn't allow an argument"},
      {"empty value for option without argument",
       {"--quiet="},
       "option '--quiet' doesn't allow an argument"},
      {"required with empty =", {"--flo="}, "option '--flows' requires an argument"},
      {"required at the end", {"--flows"}, "option '--flows' requires an argument"},
      {"required with empty next word", {"--flows", ""}, "option '--flows' requires an argument"},
      {"error after good options", {"-q", "a", "--wait", "--nope"}, "unrecognized option '--nope'"},
      {"first error only", {"-x", "--nope"}, "invalid option -- x"},
      {"error with keep order after a word", {"a", "-x"}, "invalid option -- x"},
  };
  for (const refused_case& c : cases) {
    option_parser_free(parser);
    // With keep_order true a word such as "a" is stored at once instead of being held back, so the
    // count of 0 below proves that stored words are dropped along with the options.
    ASSERT_TRUE(parse(c.words, true)) << c.text;
    ASSERT_NE(option_parser_error(parser), nullptr) << c.text;
    EXPECT_STREQ(option_parser_error(parser), c.error) << c.text;
    // error_length leaves out the terminating null: "invalid option -- x" gives 19.
    EXPECT_EQ(parser.error_length, static_cast<int32_t>(std::strlen(c.error))) << c.text;
    EXPECT_EQ(option_parser_count(parser), 0) << c.text;
    // The table copy is released on an error as well; the count of 0 puts index 0 out of range, so
    // no released entry is reached.
    EXPECT_EQ(option_parser_entry(parser, 0), nullptr) << c.text;
  }
}

// The row has a name, but its code of 0 already ends the table, leaving no entries.
TEST_F(OptionParser, RefusesTableWithoutEntries) {
  const option_entry empty[] = {{0, "quiet", argument_none, 0, nullptr}};
  const command_line line({"-q"});
  EXPECT_FALSE(option_parser_parse(parser, line.argc(), line.argv.data(), empty, false));
  // No error text accompanies a false return, so callers have to look at the return value first.
  EXPECT_EQ(option_parser_error(parser), nullptr);
  EXPECT_EQ(option_parser_count(parser), 0);
}

TEST_F(OptionParser, AbsentVectorGivesNoOccurrences) {
  // argc claims two words after the program name, yet the null vector ends the parse before any of
  // them is read.
  ASSERT_TRUE(option_parser_parse(parser, 3, nullptr, test_table, false));
  EXPECT_EQ(option_parser_error(parser), nullptr);
  EXPECT_EQ(option_parser_count(parser), 0);
}

TEST_F(OptionParser, KeepsOwnCopyOfTable) {
  std::vector<std::string> names = {"flows", "group"};
  std::vector<int32_t> groups = {3, 1, 0};
  // The last row is value-initialised; its code of 0 is the terminator.
  std::vector<option_entry> table = {
      {'n', names[0].c_str(), argument_required, 42, nullptr},
      {'g', names[1].c_str(), argument_none, 5, groups.data()},
      {},
  };
  const command_line line({"--flows=2", "-g"});
  ASSERT_TRUE(option_parser_parse(parser, line.argc(), line.argv.data(), table.data(), false));
  // Overwrites what the table pointed to while the caller's objects stay alive. The group buffer
  // is large enough to be reused, so a parser that had kept the caller's pointer would now read 9s
  // instead of 3, 1, 0.
  names.assign(2, std::string(16, 'x'));
  groups.assign(3, 9);
  table.assign(3, option_entry{});

  EXPECT_EQ(parser.entry_count, 2);
  // group_count is the largest group number, not the number of groups: only 3 and 1 occur, and the
  // result is 3.
  EXPECT_EQ(parser.group_count, 3);
  const option_entry* flows = option_parser_entry(parser, 0);
  ASSERT_NE(flows, nullptr);
  EXPECT_STREQ(flows->name, "flows");
  EXPECT_EQ(flows->option_class, 42);
  const option_entry* group = option_parser_entry(parser, 1);
  ASSERT_NE(group, nullptr);
  ASSERT_NE(group->groups, nullptr);
  // Three elements, so the copied terminator is compared as well.
  EXPECT_EQ(std::vector<int32_t>(group->groups, group->groups + 3),
            (std::vector<int32_t>{3, 1, 0}));
}

TEST_F(OptionParser, AccessorsOutOfRange) {
  // The option moves ahead of the word, so -n is occurrence 0 and "word" is occurrence 1.
  ASSERT_TRUE(parse({"word", "-n", "4"}));
  ASSERT_EQ(option_parser_count(parser), 2);
  EXPECT_EQ(option_parser_code(parser, 1), 0);  // the non-option word
  // A non-option word refers to the terminating entry, so its entry is not null although its code
  // is 0. This tells it apart from an index out of range, which also gives code 0.
  const option_entry* terminator = option_parser_entry(parser, 1);
  ASSERT_NE(terminator, nullptr);
  EXPECT_EQ(terminator->code, 0);
  // The nearest indexes on either side of the valid range 0..1.
  for (const int32_t i : {-1, 2}) {
    EXPECT_EQ(option_parser_code(parser, i), 0) << i;
    EXPECT_STREQ(option_parser_argument(parser, i), "") << i;
    EXPECT_STREQ(option_parser_display_name(parser, i), "") << i;
    EXPECT_EQ(option_parser_entry(parser, i), nullptr) << i;
  }
  EXPECT_TRUE(option_parser_used(parser, 'n'));
  // 'q' is in the table but not on this command line; the lookup goes through occurrences, not
  // entries.
  EXPECT_FALSE(option_parser_used(parser, 'q'));

  option_parser_free(parser);
  EXPECT_EQ(option_parser_count(parser), 0);
  EXPECT_FALSE(option_parser_used(parser, 'n'));
  EXPECT_EQ(option_parser_entry(parser, 0), nullptr);
}

// Running out of memory at any allocation leaves either a complete result or
// a false return with an empty parser, never a partial list or error text.
TEST_F(OptionParser, MemoryExhaustionAtEveryAllocation) {
  // The first line makes the parser store occurrences and held-back words; the second makes it
  // build an error text too long for a string's inline buffer.
  const std::vector<std::vector<const char*>> lines = {
      {"-qw", "--flo=3", "a", "--", "b"},
      {"-q", "--a-rather-long-unrecognized-option-name-to-outgrow-small-strings"},
  };
  for (const std::vector<const char*>& words : lines) {
    const command_line line(words);
    option_parser complete;
    // Parsed while the failure is off, as the reference for the run that finally succeeds.
    ASSERT_TRUE(option_parser_parse(complete, line.argc(), line.argv.data(), test_table, false));
    const std::string complete_error =
        option_parser_error(complete) != nullptr ? option_parser_error(complete) : "";

    int failures = 0;
    // n is the number of allocations allowed to succeed, starting with none. The loop leaves at
    // the first complete parse; 200 merely bounds it.
    for (long n = 0; n < 200; ++n) {
      option_parser_free(parser);
      // Armed right before the parse and disarmed right after it, so that the test framework's own
      // allocations are not hit.
      allocations_left = n;
      const bool ran =
          option_parser_parse(parser, line.argc(), line.argv.data(), test_table, false);
      // The counter drops below 0 only when an allocation was refused. If the parse needs exactly
      // n allocations it ends at 0, which counts as not exhausted.
      const bool exhausted = allocations_left.exchange(-1) < 0;
      if (!ran) {
        ++failures;
        EXPECT_EQ(option_parser_count(parser), 0) << words[1] << " at " << n;
        EXPECT_EQ(option_parser_error(parser), nullptr) << words[1] << " at " << n;
        EXPECT_TRUE(parser.entries.empty()) << words[1] << " at " << n;
        continue;
      }
      // A true return after a refused allocation would mean that the parser had hidden the
      // failure.
      EXPECT_FALSE(exhausted) << words[1] << " at " << n;
      EXPECT_EQ(option_parser_count(parser), option_parser_count(complete)) << words[1];
      EXPECT_EQ(option_parser_error(parser) != nullptr ? option_parser_error(parser) : "",
                complete_error)
          << words[1];
      break;
    }
    // Guards against a vacuous pass: if the replaced operator new were not in use, the parse would
    // succeed at n = 0 with no failures counted.
    EXPECT_GT(failures, 3) << words[1];
    option_parser_free(complete);
  }
}

// Exclusion over the groups A{1}, B{1,2}, C{2}: each occurrence in turn goes
// through exclusion_check_and_set.
struct exclusion_case {
  const char* text;
  std::vector<const char*> words;
  std::vector<int32_t> conflicts_with;  // per occurrence: -1 for none, else other
};

TEST_F(OptionParser, ExclusionCheckAndSet) {
  // In "-B", "-A", "-B" the first B fills the slots with {1, 1}. A conflicts with occurrence 0 but
  // still claims group 1, giving {2, 1}, so the last B meets A and reports 1. In "-B", "-C", "-B"
  // the last B finds its own entry in group 1, passes over it and conflicts with C in group 2.
  const std::vector<exclusion_case> cases = {
      {"same option twice", {"-A", "-A"}, {-1, -1}},
      {"same option under both names", {"-A", "--alpha"}, {-1, -1}},
      {"same option again after another", {"-q", "-A", "-A"}, {-1, -1, -1}},
      {"two options of one group", {"-A", "-B"}, {-1, 0}},
      {"options without a shared group", {"-A", "-C"}, {-1, -1}},
      {"conflict on the second group", {"-C", "-B"}, {-1, 0}},
      {"option without groups", {"-A", "-q", "-B"}, {-1, -1, 0}},
      {"the latest claim is named", {"-B", "-B", "-A"}, {-1, -1, 1}},
      {"a conflicting occurrence still claims", {"-B", "-A", "-B"}, {-1, 0, 1}},
      {"same entry on one group, other on the next", {"-B", "-C", "-B"}, {-1, 0, 1}},
  };
  for (const exclusion_case& c : cases) {
    option_parser_free(parser);
    ASSERT_TRUE(parse(c.words)) << c.text;
    ASSERT_EQ(option_parser_count(parser), static_cast<int32_t>(c.conflicts_with.size())) << c.text;
    exclusion_state state;
    ASSERT_TRUE(exclusion_init(parser, state)) << c.text;
    EXPECT_EQ(state.slot_count, 2) << c.text;
    for (int32_t i = 0; i < option_parser_count(parser); ++i) {
      // 77 is no possible result here, so the check below proves that other is written even when
      // there is no conflict.
      int32_t other = 77;
      const bool conflict = exclusion_check_and_set(parser, state, i, other);
      EXPECT_EQ(conflict, c.conflicts_with[i] >= 0) << c.text << " #" << i;
      // 0 means no conflict but is also a valid index, as in "-A", "-B"; only the return value
      // separates the two.
      EXPECT_EQ(other, conflict ? c.conflicts_with[i] : 0) << c.text << " #" << i;
    }
    exclusion_free(state);
  }
}

TEST_F(OptionParser, ExclusionResetFreesGroups) {
  ASSERT_TRUE(parse({"-A", "-B"}));
  exclusion_state state;
  ASSERT_TRUE(exclusion_init(parser, state));
  int32_t other = 0;
  EXPECT_FALSE(exclusion_check_and_set(parser, state, 0, other));
  exclusion_reset(state);
  // Without the reset, B would conflict with A over group 1.
  EXPECT_FALSE(exclusion_check_and_set(parser, state, 1, other));
  // B is occurrence 1 and slots store the index plus 1, so both of its groups hold 2.
  EXPECT_EQ(state.slots, (std::vector<int32_t>{2, 2}));
  exclusion_free(state);
  EXPECT_EQ(state.slot_count, 0);
  EXPECT_TRUE(state.slots.empty());
}

TEST_F(OptionParser, ExclusionRefusals) {
  ASSERT_TRUE(parse({"-A", "-B", "-q"}));
  exclusion_state state;
  ASSERT_TRUE(exclusion_init(parser, state));
  // Leaves the slots at {1, 0}, the state that the refused calls below must not change.
  ASSERT_TRUE(exclusion_set(parser, state, 0));

  // Out of range: nothing stored, check clears other.
  for (const int32_t i : {-1, 3}) {
    int32_t other = 77;
    EXPECT_FALSE(exclusion_check(parser, state, i, other)) << i;
    EXPECT_EQ(other, 0) << i;
    EXPECT_FALSE(exclusion_set(parser, state, i)) << i;
    EXPECT_FALSE(exclusion_check_and_set(parser, state, i, other)) << i;
  }
  // An entry without groups is accepted and claims nothing.
  EXPECT_TRUE(exclusion_set(parser, state, 2));
  EXPECT_EQ(state.slots, (std::vector<int32_t>{1, 0}));

  // A state of another slot count belongs to another parser.
  exclusion_state foreign;
  // The table has two groups, so three slots do not fit. The fit is judged by the counts alone.
  foreign.slots = {0, 0, 0};
  foreign.slot_count = 3;
  int32_t other = 77;
  EXPECT_FALSE(exclusion_check(parser, foreign, 1, other));
  // The fit is tested before other is cleared, so 77 survives; with a fitting state and a bad
  // index it became 0 above.
  EXPECT_EQ(other, 77);
  EXPECT_FALSE(exclusion_set(parser, foreign, 1));
  EXPECT_FALSE(exclusion_check_and_set(parser, foreign, 1, other));
  EXPECT_EQ(other, 77);
  EXPECT_EQ(foreign.slots, (std::vector<int32_t>{0, 0, 0}));

  // A freed state no longer fits either.
  exclusion_free(state);
  // Freeing set slot_count to 0, which differs from the parser's group_count of 2.
  EXPECT_FALSE(exclusion_check(parser, state, 1, other));
  EXPECT_EQ(other, 77);
  EXPECT_FALSE(exclusion_set(parser, state, 1));
}

TEST_F(OptionParser, ExclusionInitNeedsGroups) {
  ASSERT_TRUE(parse({"-q"}));
  exclusion_state state;
  // Slots follow the table, not the command line: "-q" has no groups, yet the state is created.
  EXPECT_TRUE(exclusion_init(parser, state));

  option_parser plain;
  const option_entry table[] = {{'q', "quiet", argument_none, 0, nullptr}, {}};
  const command_line line({"-q"});
  ASSERT_TRUE(option_parser_parse(plain, line.argc(), line.argv.data(), table, false));
  // exclusion_init frees the state before it looks at the groups, so the two slots from the first
  // parser are gone although the call fails.
  EXPECT_FALSE(exclusion_init(plain, state));
  EXPECT_EQ(state.slot_count, 0);
  int32_t other = 77;
  EXPECT_FALSE(exclusion_set(plain, state, 0));
  // An empty state fits a parser without groups, 0 slots against 0 groups. The check therefore
  // gets past the fit test and clears other before it returns false.
  EXPECT_FALSE(exclusion_check(plain, state, 0, other));
  EXPECT_EQ(other, 0);
  option_parser_free(plain);
}

}  // namespace
}  // namespace tarnstock
