/*
 * Pins the printed form that QuoteOutside gives to text from outside, one table row for each kind
 * of character and for the cut. Escapes are compared as visible text, so "\\n" in a row means a
 * backslash and an "n".
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace {

TEST(QuoteOutsideTest, Table) {
  const struct {
    const char* name;
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"plain", "Access Denied", 1000, "Access Denied"},
      {"UTF-8 kept", "キーがありません", 1000, "キーがありません"},
      {"line breaks", "a\nb\r\nc\td", 1000, "a\\nb\\r\\nc\\td"},
      {"forged panic line", "x\npanic: forged line", 1000, "x\\npanic: forged line"},
      {"ESC sequence", "\x1b[31mRED\x1b[0m", 1000, "\\x1b[31mRED\\x1b[0m"},
      {"NUL, DEL", std::string("a\0b\x7f", 4), 1000, "a\\x00b\\x7f"},
      {"C1 control",
       "a\xc2\x9b"
       "b\xc2\xa0",
       1000, "a\\u009bb\xc2\xa0"},
      {"not UTF-8", "a\xff\xc3", 1000, "a\\xff\\xc3"},
      {"cut", "abcdef", 4, "abcd...(cut)"},
      {"cut counts characters", "ああああ", 2, "ああ...(cut)"},
      {"exactly the bound", "abcd", 4, "abcd"},
      {"escapes count once", "\n\n\n", 2, "\\n\\n...(cut)"},
  };
  // The limit counts characters of the input, not of the output: three line breaks with a limit of
  // 2 give two escapes and the mark.
  for (const auto& c : cases) EXPECT_EQ(QuoteOutside(c.text, c.max), c.want) << c.name;
}

TEST(QuoteOutsideTest, LongMessageIsCutAtTheDefault) {
  const std::string quoted = QuoteOutside(std::string(900 * 1000, 'm'));
  EXPECT_EQ(quoted, std::string(kQuotedMaxChars, 'm') + "...(cut)");
}

}  // namespace
