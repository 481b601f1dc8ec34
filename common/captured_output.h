// Test support: what a piece of code writes to a descriptor (standard
// output or error), captured by redirecting the descriptor to a temporary
// file while the code runs. For tests only; single-threaded use.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "common/unique_fd.h"

namespace tarnstock {

// Runs body with descriptor fd redirected to a temporary file and returns
// what body wrote there.
inline std::string captured_output(int fd, const std::function<void()>& body) {
  std::fflush(nullptr);
  FILE* sink = std::tmpfile();
  if (sink == nullptr) return "<no temporary file>";
  unique_fd saved(dup(fd));
  dup2(fileno(sink), fd);
  body();
  std::fflush(nullptr);
  dup2(saved.get(), fd);
  std::rewind(sink);
  std::string written;
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, sink)) > 0;) written.append(buffer, n);
  std::fclose(sink);
  return written;
}

}  // namespace tarnstock
