/*
 * Tests that KeyIndex gives the same answers whether keys arrive sorted or not, and that packed
 * positions stay right over several chunks. Each case fills an index through Add and then asks
 * Find for keys, present and absent.
 */
#include "update/key_index.h"

#include <gtest/gtest.h>

namespace {

BucketObject Entry(std::optional<std::string> key, std::optional<int64_t> seconds) {
  BucketObject o;
  o.Key = std::move(key);
  // The 500 beside the seconds must not show in the results, as the index keeps `seconds` alone.
  if (seconds) o.LastModified = UtcTime{*seconds, 500};
  return o;
}

TEST(KeyIndexTest, FindsTheFirstEntryOfAKeyInAnyOrder) {
  const std::vector<BucketObject> listings[] = {
      {Entry("a", 1), Entry("b/c", 2), Entry("b/c", 3), Entry("d", std::nullopt), Entry({}, 9)},
      {Entry("d", std::nullopt), Entry("b/c", 2), Entry("a", 1), Entry("b/c", 3), Entry({}, 9)},
  };
  for (const auto& listing : listings) {
    KeyIndex index;
    for (const BucketObject& o : listing) index.Add(o);
    // Four of the five entries count: the one without a key is left out, the repeated "b/c" is
    // not.
    EXPECT_EQ(index.size(), 4u);
    const struct {
      const char* key;
      bool found;
      std::optional<int64_t> seconds;
    } cases[] = {
        {"a", true, 1},   {"b/c", true, 2}, {"d", true, std::nullopt}, {"", false, {}},
        {"b", false, {}}, {"A", false, {}}, {"e", false, {}},
    };
    for (const auto& c : cases) {
      // Starts at -1 so that "d" passes only if Find really empties the value.
      std::optional<int64_t> seconds = -1;
      EXPECT_EQ(index.Find(c.key, &seconds), c.found) << c.key;
      if (c.found) {
        EXPECT_EQ(seconds, c.seconds) << c.key;
      }
    }
    index.Clear();
    std::optional<int64_t> seconds;
    EXPECT_FALSE(index.Find("a", &seconds));
  }
}

TEST(KeyIndexTest, ManyLongKeysAcrossChunks) {
  KeyIndex index;
  const int n = 9000;  // about 9 MB of keys
  // Counting down makes the keys arrive unsorted, so lookups go through `by_key_`. A chunk takes
  // 4177 keys of 1004 bytes, which puts 8999 in the first chunk, 4567 in the second, and 1 and 0
  // in the third.
  for (int i = n - 1; i >= 0; --i) {
    index.Add(Entry(std::string(1000, 'k') + std::to_string(i), i));
  }
  index.Add(Entry(std::string(1 << 20, 'x'), 7));  // the longest text a listing decodes
  for (int i : {0, 1, 4567, n - 1}) {
    std::optional<int64_t> seconds;
    ASSERT_TRUE(index.Find(std::string(1000, 'k') + std::to_string(i), &seconds)) << i;
    EXPECT_EQ(seconds, i);
  }
  std::optional<int64_t> seconds;
  EXPECT_TRUE(index.Find(std::string(1 << 20, 'x'), &seconds));
}

}  // namespace
