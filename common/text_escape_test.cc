/*
 * Checks text_escape in two ways: a table of exact input and output pairs, and a round trip that
 * needs no expected text. The round trip escapes a string, looks for control bytes in the result
 * and turns it back with a small inverse written here. The table pins the form of each escape, the
 * round trip that no information is lost.
 */
#include "common/text_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnstock {
namespace {

using namespace std::string_literals;

TEST(TextEscape, EscapesWhatCouldBreakALineOrSteerATerminal) {
  struct escape_case {
    const char* text;
    std::string input;
    std::string expected;
  };
  // The s suffix keeps the NUL inside its string; a plain literal would end there. Literals are
  // split after \x85 and \x9b because a hex escape takes in every hex digit that follows, such as
  // the b.
  const escape_case cases[] = {
      {"plain text stays", "Linux 6.1.0-13-amd64 #1 SMP", "Linux 6.1.0-13-amd64 #1 SMP"},
      {"empty", "", ""},
      {"forged report line", "Linux\n# ID 1 S: forged", "Linux\\n# ID 1 S: forged"},
      {"C escapes", "a\rb\tc\n", "a\\rb\\tc\\n"},
      {"other C0 bytes and DEL", "\x01\x1b[31m\x1f\x7f", "\\x01\\x1b[31m\\x1f\\x7f"},
      {"NUL inside", "a\0b"s, "a\\x00b"},
      {"backslash doubles", "C:\\dir\\n", "C:\\\\dir\\\\n"},
      {"two- to four-byte UTF-8 stays", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"highest code point and U+00A0 stay", "\xf4\x8f\xbf\xbf\xc2\xa0",
       "\xf4\x8f\xbf\xbf\xc2\xa0"},
      {"C1 controls NEL and CSI",
       "a\xc2\x85"
       "b\xc2\x9b"
       "31m",
       "a\\xc2\\x85b\\xc2\\x9b31m"},
      {"lone continuation and 8-bit CSI", "\x80\x9b", "\\x80\\x9b"},
      {"lead bytes that never start UTF-8", "\xc0\xaf\xc1\xbf\xf5\x80\xff",
       "\\xc0\\xaf\\xc1\\xbf\\xf5\\x80\\xff"},
      {"overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"sequence cut by the end", "ok\xe2\x82", "ok\\xe2\\x82"},
      {"sequence cut by a newline", "\xe2\x82\n\xe2\x82\xac", "\\xe2\\x82\\n\xe2\x82\xac"},
  };
  for (const escape_case& c : cases) {
    EXPECT_EQ(text_escape(c.input), c.expected) << c.text;
  }
}

// Reads the escapes back; the test's own inverse of the rule.
std::string unescape(std::string_view text) {
  // Expects output of text_escape, where a backslash is always followed by the rest of its escape.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    const char kind = text[++i];
    if (kind == 'x') {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // Moves to the second digit, and the loop's own step goes past it: "\x1b" takes four
      // characters and gives one byte.
      i += 2;
    } else {
      // A doubled backslash takes the last branch and gives a single one.
      out += kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind == 't' ? '\t' : kind;
    }
  }
  return out;
}

// Whatever comes in, what goes out has no byte below 0x20 and no DEL, and
// gives the input back.
TEST(TextEscape, EscapedTextHoldsNoControlByteAndReadsBack) {
  std::string every_byte;
  // In rising order no lead byte is followed by a continuation byte, so every byte from 0x80 up is
  // escaped singly. The second input brings the well-formed sequences.
  for (int byte = 0; byte < 256; ++byte) every_byte += static_cast<char>(byte);
  // Starts with text that already looks like escapes. Its backslashes must be doubled, or \x41
  // would read back as the letter A.
  const std::string inputs[] = {every_byte, "\\x41\\\\n\xc2\x85\xc2\xa0\xe2\x82\xac\x80\xc2"};
  for (const std::string& input : inputs) {
    const std::string escaped = text_escape(input);
    for (const char c : escaped) {
      // char may be signed, and then a UTF-8 byte such as 0xc3 would be negative and count as
      // below 0x20.
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << "byte " << static_cast<int>(byte);
    }
    EXPECT_EQ(unescape(escaped), input) << escaped;
  }
}

}  // namespace
}  // namespace tarnstock
