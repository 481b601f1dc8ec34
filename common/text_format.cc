#include "common/text_format.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace tarnstock {

int append_format_v(std::string& text, const char* format, va_list arguments) {
  va_list measuring;
  va_copy(measuring, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  if (length <= 0) return -1;

  // Formatted into a piece of its own before text is touched: an argument may
  // point into text itself, and growing text in place would free it before
  // the second formatting pass reads it.
  try {
    std::string piece(static_cast<size_t>(length), '\0');
    // Writing the terminator at data()[size()] is allowed; it is '\0' already.
    const int written =
        std::vsnprintf(piece.data(), static_cast<size_t>(length) + 1, format, arguments);
    if (written != length) return -1;
    text.append(piece);  // strong guarantee: on failure text is unchanged
    return written;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int append_format(std::string& text, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = append_format_v(text, format, arguments);
  va_end(arguments);
  return result;
}

int append_format_v(std::optional<std::string>& text, const char* format, va_list arguments) {
  if (text.has_value()) return append_format_v(*text, format, arguments);
  std::string fresh;
  va_list measuring;
  va_copy(measuring, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  if (length < 0) return -1;
  if (length > 0 && append_format_v(fresh, format, arguments) != length) return -1;
  try {
    text.emplace(std::move(fresh));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return length;
}

int append_format(std::optional<std::string>& text, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = append_format_v(text, format, arguments);
  va_end(arguments);
  return result;
}

std::string format_bounded_v(size_t max_length, const char* format, va_list arguments) {
  std::string text(max_length + 1, '\0');
  const int length = std::vsnprintf(text.data(), text.size(), format, arguments);
  text.resize(length < 0 ? 0 : std::min(static_cast<size_t>(length), max_length));
  return text;
}

}  // namespace tarnstock
