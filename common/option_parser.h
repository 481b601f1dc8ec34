// The command-line parser shared by all programs. A program describes its
// options in a table; option_parser_parse checks the whole command line
// against it once and keeps an ordered list of occurrences (which option,
// under which name, with which argument) or the text of the first error. The
// parser prints nothing and never ends the process.
//
// Short options take their argument attached ("-U8192") or as the next word,
// and cluster ("-qw"). Long options take it after "=" or as the next word and
// may be abbreviated to any unique prefix. "--" ends option processing.
//
// Mutual-exclusion groups: an option may belong to groups 1, 2, ...; an
// exclusion_state records which occurrence last claimed each group, so a
// program can refuse two different options of one group in one context.
//
// Thread safety: a parser and an exclusion state belong to one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace tarnstock {

enum argument_kind : int32_t {
  argument_none = 0,
  argument_required = 1,
  argument_optional = 2,  // only ever given with "=" (long) or attached (short)
};

// One row of a program's option table; the table ends with a row whose code
// is 0.
struct option_entry {
  int32_t code = 0;            // value handed back; the letter for a short option
  const char* name = nullptr;  // long name without "--", or none
  argument_kind argument = argument_none;
  int32_t option_class = 0;         // the caller's own classification, copied unread
  const int32_t* groups = nullptr;  // group numbers (from 1) ending with 0, or none
};

struct option_occurrence {
  std::string display_name;  // "-x", "--full-long-name", or "-" for a non-option word
  std::string argument;      // the argument, "" when none; the word itself for a non-option
  int32_t entry_index = 0;   // index into entries; the terminating entry for a non-option
};

// The state of one parse. Owns copies of everything it hands out, so the
// caller's table may be temporary.
struct option_parser {
  std::vector<option_entry> entries;              // copy of the table, terminating entry included
  std::deque<std::string> entry_names;            // storage of the copied long names
  std::deque<std::vector<int32_t>> entry_groups;  // storage of the copied group lists
  std::vector<option_occurrence> occurrences;
  std::string error;  // text of the first error, valid when has_error
  bool has_error = false;
  int32_t entry_count = 0;       // entries before the terminating one
  int32_t occurrence_count = 0;  // elements of occurrences
  int32_t error_length = 0;      // characters of error
  int32_t group_count = 0;       // the largest group number of any entry, 0 for none
};

// Parses argc words of argv (word 0, the program name, is skipped) against
// table. true when the parse ran, whatever the command line held (errors are
// left in the parser); false only when the table has no entry before its
// terminator or memory ran out. With keep_order false all options come first,
// then the non-option words in order, then the words after "--".
bool option_parser_parse(option_parser& parser, int argc, const char* const* argv,
                         const option_entry* table, bool keep_order);

// The error text, or none when the command line was accepted.
const char* option_parser_error(const option_parser& parser);

// The number of occurrences.
int32_t option_parser_count(const option_parser& parser);

// The code of occurrence i's entry; 0 for a non-option word and for i out of
// range.
int32_t option_parser_code(const option_parser& parser, int32_t i);

// The argument text of occurrence i; "" for i out of range. Valid until
// option_parser_free.
const char* option_parser_argument(const option_parser& parser, int32_t i);

// The display name of occurrence i; "" for i out of range.
const char* option_parser_display_name(const option_parser& parser, int32_t i);

// Occurrence i's entry in the parser's copy of the table; none for i out of
// range.
const option_entry* option_parser_entry(const option_parser& parser, int32_t i);

// true when at least one occurrence has this code.
bool option_parser_used(const option_parser& parser, int32_t code);

// Releases occurrences, the table copy and the error; safe after any outcome.
void option_parser_free(option_parser& parser);

// Mutual-exclusion bookkeeping of one context, owned by the caller.
struct exclusion_state {
  std::vector<int32_t> slots;  // slot g-1: 0 while group g is free, else occurrence index + 1
  int32_t slot_count = 0;      // must equal the parser's group_count
};

// Allocates group_count free slots. false (and nothing usable) when the table
// has no groups or memory ran out.
bool exclusion_init(const option_parser& parser, exclusion_state& state);

// true when occurrence i conflicts with an earlier occurrence of a different
// entry that claimed one of i's groups; other then holds that occurrence's
// index, else 0. false, touching nothing, when the state does not belong to
// this parser.
bool exclusion_check(const option_parser& parser, const exclusion_state& state, int32_t i,
                     int32_t& other);

// Lets occurrence i claim all its groups. false when i is out of range, the
// state does not belong to this parser, or the table has no groups.
bool exclusion_set(const option_parser& parser, exclusion_state& state, int32_t i);

// exclusion_check, then exclusion_set in every case; returns the check's
// result (false under exclusion_set's refusals and for an entry without
// groups).
bool exclusion_check_and_set(const option_parser& parser, exclusion_state& state, int32_t i,
                             int32_t& other);

// Frees every group of the context.
void exclusion_reset(exclusion_state& state);

// Releases the slots; the slot count becomes 0.
void exclusion_free(exclusion_state& state);

}  // namespace tarnstock
