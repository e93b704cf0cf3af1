/*
 * Checks the codecs on round trips, malformed base64 and both edges of the signed 64-bit range.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64Test, RoundTripsAndRefusesMalformed) {
  // Lengths 0 to 6 meet each remainder modulo 3, and so groups with no padding, one '=' and two.
  for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::string back;
    ASSERT_TRUE(DecodeBase64(EncodeBase64(s), &back)) << s;
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
  std::string out;
  // "Z===" and "Zm=v" have a valid length and fail on where the '=' stands; the others fail on
  // length alone.
  for (const char* bad : {"Zm9", "Zm9v YmFy", "Z===", "Zm=v", "Zm9v\n", "AAAAAA==-3"}) {
    EXPECT_FALSE(DecodeBase64(bad, &out)) << bad;
  }
}

TEST(ParseInt64Test, TheWholeRangeAndNothingElse) {
  const struct {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"+42", true, 42},
      {"-42", true, -42},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"1 ", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    int64_t value = 0;
    EXPECT_EQ(ParseInt64(c.text, &value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

}  // namespace
