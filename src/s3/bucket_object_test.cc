/*
 * Pins the exact printed form of listing entries, down to indents, commas and the missing final
 * line break. Each case fills a BucketObject and compares the whole text from FormatObject, so the
 * helpers behind it are tested through their results alone.
 */
#include "s3/bucket_object.h"

#include <gtest/gtest.h>

namespace {

TEST(FormatObjectTest, AllFields) {
  BucketObject o;
  // The quotes are part of the ETag's value, so they come out escaped inside the printed quotes.
  o.ETag = "\"0123456789abcdef0123456789abcdef\"";
  o.Key = "app/app.zip";
  o.LastModified = UtcTime{1466226286, 0};
  o.Owner = BucketOwner{"owner", "fedcba9876543210"};
  o.Size = 1048576;
  o.StorageClass = "STANDARD";
  EXPECT_EQ(FormatObject(o),
            "{\n"
            "  ETag: \"\\\"0123456789abcdef0123456789abcdef\\\"\",\n"
            "  Key: \"app/app.zip\",\n"
            "  LastModified: 2016-06-18 05:04:46 +0000 UTC,\n"
            "  Owner: {\n"
            "    DisplayName: \"owner\",\n"
            "    ID: \"fedcba9876543210\"\n"
            "  },\n"
            "  Size: 1048576,\n"
            "  StorageClass: \"STANDARD\"\n"
            "}");
}

// An absent owner prints nothing, but an owner without fields still prints its block. A block
// without lines keeps an empty line between its braces.
TEST(FormatObjectTest, PartialAndEmptyRecords) {
  BucketObject empty;
  EXPECT_EQ(FormatObject(empty), "{\n\n}");
  BucketObject owner_only;
  owner_only.Owner = BucketOwner{};
  EXPECT_EQ(FormatObject(owner_only), "{\n  Owner: {\n\n  }\n}");
  BucketObject id_only;
  id_only.Owner = BucketOwner{std::nullopt, "x"};
  id_only.Size = -1;
  EXPECT_EQ(FormatObject(id_only), "{\n  Owner: {\n    ID: \"x\"\n  },\n  Size: -1\n}");
}

// A fraction loses its trailing zeros and disappears when it is 0. The other rows cover a leap
// day, a second before 1970 and the last second of year 9999.
TEST(FormatObjectTest, TimesWithFractions) {
  const struct {
    UtcTime t;
    std::string want;
  } cases[] = {
      {{1466226286, 500000000}, "2016-06-18 05:04:46.5 +0000 UTC"},
      {{1466226286, 123456789}, "2016-06-18 05:04:46.123456789 +0000 UTC"},
      {{0, 1000}, "1970-01-01 00:00:00.000001 +0000 UTC"},
      {{951782400, 0}, "2000-02-29 00:00:00 +0000 UTC"},
      {{-1, 0}, "1969-12-31 23:59:59 +0000 UTC"},
      {{253402300799, 0}, "9999-12-31 23:59:59 +0000 UTC"},
  };
  for (const auto& c : cases) {
    BucketObject o;
    o.LastModified = c.t;
    EXPECT_EQ(FormatObject(o), "{\n  LastModified: " + c.want + "\n}") << c.t.seconds;
  }
}

TEST(FormatObjectTest, KeyEscapes) {
  const struct {
    std::string key, want;
  } cases[] = {
      {"a\tb", "a\\tb"},
      {"\a\b\f\n\r\v", "\\a\\b\\f\\n\\r\\v"},
      {"q\"b\\", "q\\\"b\\\\"},
      {std::string("\0\x1f", 2), "\\x00\\x1f"},
      {"\x7f", "\\u007f"},
      {"\xff\xe3\x81", "\\xff\\xe3\\x81"},
      {"日本語.txt", "日本語.txt"},
      {"é\u0301", "é\u0301"},                           // a combining mark is printable
      {"\u00a0\u2028\u200b", "\\u00a0\\u2028\\u200b"},  // spaces and formats are not
      {"\U0001F600", "\U0001F600"},
      {"\U000E0001", "\\U000e0001"},
      {"\U0010FFFF", "\\U0010ffff"},
      {"a b", "a b"},
  };
  for (const auto& c : cases) {
    BucketObject o;
    o.Key = c.key;
    // The key is shown through PrintToString so that control characters and broken bytes stay
    // readable in a failure message.
    EXPECT_EQ(FormatObject(o), "{\n  Key: \"" + c.want + "\"\n}") << testing::PrintToString(c.key);
  }
}

}  // namespace
