#include "common/system_error_text.h"

#include <cstring>

namespace tarnstock {

const char* system_error_text(int error_number, char* buffer, size_t size) {
  // glibc's strerror_r (the GNU form, which g++ always gets) is thread-safe
  // and says "Unknown error N" for a number without a text.
  const char* text = strerror_r(error_number, buffer, size);
  if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) return nullptr;
  return text;
}

}  // namespace tarnstock
