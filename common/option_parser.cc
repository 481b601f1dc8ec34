#include "common/option_parser.h"

#include <initializer_list>
#include <new>
#include <string_view>

namespace tarnstock {

namespace {

// One walk over the command line: the word being read and the non-option
// words held back until all options are read.
struct command_walk {
  command_walk(option_parser& parser_, int argc_, const char* const* argv_, bool keep_order_)
      : parser(parser_), argc(argc_), argv(argv_), keep_order(keep_order_) {}

  option_parser& parser;
  int argc = 0;
  const char* const* argv = nullptr;
  bool keep_order = false;
  int index = 1;                     // the word being read
  std::vector<const char*> pending;  // non-option words, when keep_order is false
};

// An absent word in the vector is read as the empty word.
const char* walk_word(const command_walk& walk, int index) {
  const char* word = walk.argv[index];
  return word != nullptr ? word : "";
}

// The word after the current one if it can serve as an argument: it exists
// and is not empty. Its look (a leading "-" included) does not matter.
const char* walk_next_argument(const command_walk& walk) {
  if (walk.index + 1 >= walk.argc) return nullptr;
  const char* next = walk_word(walk, walk.index + 1);
  return next[0] != '\0' ? next : nullptr;
}

void parser_error_record(option_parser& parser, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) parser.error.append(piece);
  parser.error_length = static_cast<int32_t>(parser.error.size());
  parser.has_error = true;
}

void parser_occurrence_add(option_parser& parser, int32_t entry_index, std::string display_name,
                           std::string_view argument) {
  parser.occurrences.push_back(
      option_occurrence{std::move(display_name), std::string(argument), entry_index});
  parser.occurrence_count = static_cast<int32_t>(parser.occurrences.size());
}

void parser_word_add(option_parser& parser, const char* word) {
  parser_occurrence_add(parser, parser.entry_count, "-", word);
}

void parser_table_release(option_parser& parser) {
  parser.entries.clear();
  parser.entries.shrink_to_fit();
  parser.entry_names.clear();
  parser.entry_names.shrink_to_fit();
  parser.entry_groups.clear();
  parser.entry_groups.shrink_to_fit();
  parser.entry_count = 0;
  parser.group_count = 0;
}

// Copies the table, terminating entry included, so that the names and group
// lists the parser hands out live as long as the parser. false for a table
// without entries.
bool parser_table_copy(option_parser& parser, const option_entry* table) {
  if (table == nullptr) return false;
  int32_t count = 0;
  while (table[count].code != 0) ++count;
  if (count == 0) return false;

  parser.entries.reserve(static_cast<size_t>(count) + 1);
  for (int32_t k = 0; k <= count; ++k) {
    option_entry entry = table[k];
    if (entry.name != nullptr) entry.name = parser.entry_names.emplace_back(entry.name).c_str();
    if (entry.groups != nullptr) {
      std::vector<int32_t>& groups = parser.entry_groups.emplace_back();
      for (const int32_t* g = entry.groups; *g != 0; ++g) {
        groups.push_back(*g);
        if (*g > parser.group_count) parser.group_count = *g;
      }
      groups.push_back(0);
      entry.groups = groups.data();
    }
    parser.entries.push_back(entry);
  }
  parser.entry_count = count;
  return true;
}

// The entry a long option names, or -1. An exact name wins wherever it stands;
// otherwise every entry the abbreviation matches must share the first one's
// code and argument kind (aliases), else the option is ambiguous.
int32_t long_entry_find(const option_parser& parser, std::string_view name, bool& ambiguous) {
  ambiguous = false;
  int32_t found = -1;
  for (int32_t k = 0; k < parser.entry_count; ++k) {
    const option_entry& entry = parser.entries[k];
    if (entry.name == nullptr) continue;
    const std::string_view candidate(entry.name);
    if (!candidate.starts_with(name)) continue;
    if (candidate.size() == name.size()) {
      ambiguous = false;
      return k;
    }
    if (found < 0) {
      found = k;
    } else if (entry.code != parser.entries[found].code ||
               entry.argument != parser.entries[found].argument) {
      ambiguous = true;
    }
  }
  return found;
}

// Reads one "--name", "--name=value" or "--name value" word.
void long_option_read(command_walk& walk, const char* word) {
  option_parser& parser = walk.parser;
  const std::string_view text(word + 2);
  const size_t equals = text.find('=');
  bool ambiguous = false;
  const int32_t k = long_entry_find(parser, text.substr(0, equals), ambiguous);
  if (ambiguous) return parser_error_record(parser, {"option '", word, "' is ambiguous"});
  if (k < 0) return parser_error_record(parser, {"unrecognized option '", word, "'"});

  const option_entry& entry = parser.entries[k];
  const std::string_view name(entry.name);
  if (equals != std::string_view::npos) {
    const std::string_view value = text.substr(equals + 1);
    if (entry.argument == argument_none) {
      return parser_error_record(parser, {"option '--", name, "' doesn't allow an argument"});
    }
    if (entry.argument == argument_required && value.empty()) {
      return parser_error_record(parser, {"option '--", name, "' requires an argument"});
    }
    return parser_occurrence_add(parser, k, std::string("--").append(name), value);
  }
  if (entry.argument != argument_required) {
    return parser_occurrence_add(parser, k, std::string("--").append(name), "");
  }
  const char* next = walk_next_argument(walk);
  if (next == nullptr) {
    return parser_error_record(parser, {"option '--", name, "' requires an argument"});
  }
  ++walk.index;
  parser_occurrence_add(parser, k, std::string("--").append(name), next);
}

// The first entry whose code is this option character, or -1.
int32_t short_entry_find(const option_parser& parser, unsigned char letter) {
  for (int32_t k = 0; k < parser.entry_count; ++k) {
    if (parser.entries[k].code == letter) return k;
  }
  return -1;
}

// Reads one cluster of short options ("-q", "-qw", "-U8192", "-n 5").
void short_cluster_read(command_walk& walk, const char* word) {
  option_parser& parser = walk.parser;
  for (const char* p = word + 1; *p != '\0'; ++p) {
    const std::string_view letter(p, 1);
    const int32_t k = short_entry_find(parser, static_cast<unsigned char>(*p));
    if (k < 0) return parser_error_record(parser, {"invalid option -- ", letter});

    const argument_kind argument = parser.entries[k].argument;
    std::string display_name = std::string("-").append(letter);
    if (p[1] != '\0') {
      if (argument == argument_none) {
        parser_occurrence_add(parser, k, std::move(display_name), "");
        continue;
      }
      return parser_occurrence_add(parser, k, std::move(display_name), p + 1);
    }
    if (argument != argument_required) {
      return parser_occurrence_add(parser, k, std::move(display_name), "");
    }
    const char* next = walk_next_argument(walk);
    if (next == nullptr) {
      return parser_error_record(parser, {"option requires an argument -- ", letter});
    }
    ++walk.index;
    return parser_occurrence_add(parser, k, std::move(display_name), next);
  }
}

// Walks the words from index 1 up to the first error or "--", then appends
// the held-back non-option words and the words after "--".
void command_line_walk(command_walk& walk) {
  option_parser& parser = walk.parser;
  int after_marker = walk.argc;  // first word after "--"
  for (; walk.index < walk.argc; ++walk.index) {
    const char* word = walk_word(walk, walk.index);
    if (word[0] != '-' || word[1] == '\0') {
      if (walk.keep_order) {
        parser_word_add(parser, word);
      } else {
        walk.pending.push_back(word);
      }
      continue;
    }
    if (word[1] == '-' && word[2] == '\0') {
      after_marker = walk.index + 1;
      break;
    }
    if (word[1] == '-') {
      long_option_read(walk, word);
    } else {
      short_cluster_read(walk, word);
    }
    if (parser.has_error) break;
  }

  if (parser.has_error) {
    parser.occurrences.clear();
    parser.occurrences.shrink_to_fit();
    parser.occurrence_count = 0;
    parser_table_release(parser);
    return;
  }
  for (const char* word : walk.pending) parser_word_add(parser, word);
  for (int i = after_marker; i < walk.argc; ++i) parser_word_add(parser, walk_word(walk, i));
}

bool occurrence_in_range(const option_parser& parser, int32_t i) {
  return i >= 0 && i < parser.occurrence_count;
}

const option_entry& occurrence_entry(const option_parser& parser, int32_t i) {
  return parser.entries[parser.occurrences[i].entry_index];
}

// A state made for this parser has one slot per group number.
bool exclusion_state_fits(const option_parser& parser, const exclusion_state& state) {
  return state.slot_count == parser.group_count &&
         state.slots.size() == static_cast<size_t>(state.slot_count);
}

// Group numbers outside 1..slot_count cannot come from a well-formed table;
// they are skipped rather than index past the slots.
bool exclusion_group_valid(const exclusion_state& state, int32_t group) {
  return group >= 1 && group <= state.slot_count;
}

}  // namespace

bool option_parser_parse(option_parser& parser, int argc, const char* const* argv,
                         const option_entry* table, bool keep_order) {
  option_parser_free(parser);
  // Any allocation, the error text's included, may fail; the parser is then
  // emptied and the caller told that memory ran out, never left with a
  // partial list or a truncated error text.
  try {
    if (!parser_table_copy(parser, table)) {
      option_parser_free(parser);
      return false;
    }
    if (argc < 2 || argv == nullptr) return true;
    command_walk walk(parser, argc, argv, keep_order);
    command_line_walk(walk);
    return true;
  } catch (const std::bad_alloc&) {
    option_parser_free(parser);
    return false;
  }
}

const char* option_parser_error(const option_parser& parser) {
  return parser.has_error ? parser.error.c_str() : nullptr;
}

int32_t option_parser_count(const option_parser& parser) { return parser.occurrence_count; }

int32_t option_parser_code(const option_parser& parser, int32_t i) {
  return occurrence_in_range(parser, i) ? occurrence_entry(parser, i).code : 0;
}

const char* option_parser_argument(const option_parser& parser, int32_t i) {
  return occurrence_in_range(parser, i) ? parser.occurrences[i].argument.c_str() : "";
}

const char* option_parser_display_name(const option_parser& parser, int32_t i) {
  return occurrence_in_range(parser, i) ? parser.occurrences[i].display_name.c_str() : "";
}

const option_entry* option_parser_entry(const option_parser& parser, int32_t i) {
  return occurrence_in_range(parser, i) ? &occurrence_entry(parser, i) : nullptr;
}

bool option_parser_used(const option_parser& parser, int32_t code) {
  for (int32_t i = 0; i < parser.occurrence_count; ++i) {
    if (occurrence_entry(parser, i).code == code) return true;
  }
  return false;
}

void option_parser_free(option_parser& parser) {
  parser.occurrences.clear();
  parser.occurrences.shrink_to_fit();
  parser.occurrence_count = 0;
  parser_table_release(parser);
  parser.error.clear();
  parser.error.shrink_to_fit();
  parser.error_length = 0;
  parser.has_error = false;
}

bool exclusion_init(const option_parser& parser, exclusion_state& state) {
  exclusion_free(state);
  if (parser.group_count <= 0) return false;
  try {
    state.slots.assign(static_cast<size_t>(parser.group_count), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  state.slot_count = parser.group_count;
  return true;
}

bool exclusion_check(const option_parser& parser, const exclusion_state& state, int32_t i,
                     int32_t& other) {
  if (!exclusion_state_fits(parser, state)) return false;
  other = 0;
  if (!occurrence_in_range(parser, i) || parser.group_count == 0) return false;
  const option_entry& entry = occurrence_entry(parser, i);
  if (entry.groups == nullptr) return false;

  for (const int32_t* g = entry.groups; *g != 0; ++g) {
    if (!exclusion_group_valid(state, *g)) continue;
    const int32_t holder = state.slots[*g - 1] - 1;
    // A slot can only name an occurrence of this parser; anything else is
    // read as free.
    if (!occurrence_in_range(parser, holder)) continue;
    other = holder;
    if (parser.occurrences[holder].entry_index != parser.occurrences[i].entry_index) return true;
    other = 0;  // the same option again, under either of its names
  }
  return false;
}

bool exclusion_set(const option_parser& parser, exclusion_state& state, int32_t i) {
  if (!exclusion_state_fits(parser, state) || parser.group_count == 0) return false;
  if (!occurrence_in_range(parser, i)) return false;
  const option_entry& entry = occurrence_entry(parser, i);
  if (entry.groups == nullptr) return true;
  for (const int32_t* g = entry.groups; *g != 0; ++g) {
    if (exclusion_group_valid(state, *g)) state.slots[*g - 1] = i + 1;
  }
  return true;
}

bool exclusion_check_and_set(const option_parser& parser, exclusion_state& state, int32_t i,
                             int32_t& other) {
  // exclusion_check refuses in every case exclusion_set does, so its result
  // is already false there.
  const bool conflict = exclusion_check(parser, state, i, other);
  exclusion_set(parser, state, i);
  return conflict;
}

void exclusion_reset(exclusion_state& state) {
  for (int32_t& slot : state.slots) slot = 0;
}

void exclusion_free(exclusion_state& state) {
  state.slots.clear();
  state.slots.shrink_to_fit();
  state.slot_count = 0;
}

}  // namespace tarnstock
