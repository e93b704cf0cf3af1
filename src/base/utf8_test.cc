/*
 * Checks which characters TrimSpace takes off and which byte sequences DecodeUtf8 refuses. The
 * decoder's results are read back through its output arguments.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n\v\fa\r\n", "a"},
      {"\u3000\u00a0a\u2028\u0085", "a"},
      {"\u2000\u200a\u202f\u205f\u1680a\u2029", "a"},
      {"\u200ba\u200b", "\u200ba\u200b"},  // zero-width space is not white space
      {"\xff a \xff", "\xff a \xff"},      // invalid bytes are never white space
      {"\xa0"
       "a",
       "\xa0"
       "a"},  // a lone continuation byte neither
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << "input: " << c.in;
}

TEST(DecodeUtf8Test, RejectsMalformedSequences) {
  // In order: a stray continuation byte, two overlong forms, the surrogate U+D800, U+110000 just
  // past the end, a truncated character and a lead byte that UTF-8 does not have.
  const std::string bad[] = {"\x80",
                             "\xc0\x80",
                             "\xe0\x80\x80",
                             "\xed\xa0\x80",
                             "\xf4\x90\x80\x80",
                             "\xe3\x81",
                             "\xf8\x88\x80\x80\x80"};
  for (const std::string& s : bad) {
    char32_t cp;
    size_t len;
    EXPECT_FALSE(DecodeUtf8(s, 0, &cp, &len)) << testing::PrintToString(s);
    // A caller steps over a bad byte by this length, so it must be 1.
    EXPECT_EQ(len, 1u);
  }
  char32_t cp;
  size_t len;
  ASSERT_TRUE(DecodeUtf8("\xf0\x9f\x98\x80", 0, &cp, &len));
  EXPECT_EQ(cp, U'\U0001F600');
  EXPECT_EQ(len, 4u);
}
