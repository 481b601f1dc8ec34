// Helpers shared by the fuzz targets: turning fuzz bytes into a command line
// and stopping at a broken invariant so that libFuzzer keeps the input.
//
// Thread safety: a fuzz target runs its inputs on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarnstock {

// Ends the run with a message when an invariant the target checks does not
// hold; libFuzzer then records the input as a crash.
inline void fuzz_require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// A command line made of fuzz bytes: the program name, then one word per
// NUL-separated piece of the input (a trailing NUL ends the last word).
struct fuzz_command_line {
  fuzz_command_line(const char* program, const uint8_t* data, size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      words.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    argv.push_back(program);
    for (const std::string& word : words) argv.push_back(word.c_str());
  }
  int argc() const { return static_cast<int>(argv.size()); }

  std::vector<std::string> words;
  std::vector<const char*> argv;  // points into words
};

}  // namespace tarnstock
