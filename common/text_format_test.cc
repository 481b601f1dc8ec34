/*
 * Checks appending and bounded formatting against literal results: the returned count and the text
 * left behind. The cases run from a plain text through an optional one, absent and then present,
 * to the cut form, which takes a va_list and is therefore reached through a small variadic
 * wrapper.
 */
#include "common/text_format.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <optional>
#include <string>

namespace tarnstock {
namespace {

// A wide character that has no form in the C locale: formatting it fails.
constexpr wchar_t unconvertible[] = {static_cast<wchar_t>(0x100), 0};

TEST(TextFormat, AppendsAndReturnsTheCount) {
  std::string text = "flow ";
  EXPECT_EQ(append_format(text, "%d: %s", 12, "source"), 10);
  EXPECT_EQ(append_format(text, ", %.3f", 1.5), 7);
  EXPECT_EQ(text, "flow 12: source, 1.500");
}

TEST(TextFormat, NothingAppendedLeavesTheTextAsItWas) {
  std::string text = "kept";
  // Both ways to append nothing give -1: a measured length of 0 and a failed conversion.
  EXPECT_EQ(append_format(text, "%s", ""), -1);
  EXPECT_EQ(append_format(text, "%ls", unconvertible), -1);
  EXPECT_EQ(text, "kept");
}

// An argument that points into the text must survive the text's growth.
TEST(TextFormat, ArgumentMayPointIntoTheText) {
  std::string text(100, 'a');
  // Dropping spare capacity makes the append reallocate, which would leave both c_str() pointers
  // dangling if text grew before the formatting. The count is 1 + 100 + 1 + 100 = 202.
  text.shrink_to_fit();
  EXPECT_EQ(append_format(text, "|%s|%s", text.c_str(), text.c_str()), 202);
  EXPECT_EQ(text,
            std::string(100, 'a') + "|" + std::string(100, 'a') + "|" + std::string(100, 'a'));
}

TEST(TextFormat, AbsentTextBecomesTheFormattedText) {
  std::optional<std::string> text;
  // Unlike a present text, an absent one counts an empty result as success, so 0 comes back and
  // the optional now holds "".
  EXPECT_EQ(append_format(text, "%s", ""), 0);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "");

  std::optional<std::string> other;
  EXPECT_EQ(append_format(other, "%s-%d", "capture", 3), 9);
  EXPECT_EQ(other, "capture-3");
}

TEST(TextFormat, PresentOptionalTextBehavesLikeAText) {
  std::optional<std::string> text = "a";
  EXPECT_EQ(append_format(text, "%s", ""), -1);
  EXPECT_EQ(append_format(text, "%c", 'b'), 1);
  EXPECT_EQ(text, "ab");
}

TEST(TextFormat, FailedFormattingLeavesAnAbsentTextAbsent) {
  std::optional<std::string> text;
  // The measuring pass fails for the whole format, so the leading x is not kept either.
  EXPECT_EQ(append_format(text, "x%ls", unconvertible), -1);
  EXPECT_FALSE(text.has_value());
}

std::string bounded(size_t max_length, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
std::string bounded(size_t max_length, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = format_bounded_v(max_length, format, arguments);
  va_end(arguments);
  return text;
}

// Error texts travel in fields of 999 characters: longer texts are cut.
TEST(TextFormat, BoundedTextIsCutToItsLimit) {
  EXPECT_EQ(bounded(5, "%s", "abc"), "abc");
  // The full text "abcdef-7" has 8 characters; the limit of 5 excludes the terminator.
  EXPECT_EQ(bounded(5, "%s-%d", "abcdef", 7), "abcde");
  EXPECT_EQ(bounded(999, "%s", std::string(1500, 'x').c_str()).size(), 999u);
  EXPECT_EQ(bounded(5, "x%ls", unconvertible), "");
}

}  // namespace
}  // namespace tarnstock
