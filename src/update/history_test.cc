/*
 * Tests loading and saving the history through a FakeFileSystem, whose `files` map holds the
 * content of each path. The loading cases put raw text into that map and compare what GetHis
 * decodes or the message it fails with. The saving cases look at the bytes that SaveHis leaves in
 * the map.
 */
#include "update/history.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace {

TEST(GetHisTest, MissingFileGivesAnEmptyHistory) {
  FakeFileSystem fs;
  HistoryMap h;
  // The leftover entry shows that GetHis empties its output even when it returns early for a
  // missing file.
  h["stale"] = JsonValue::String("x");
  EXPECT_TRUE(GetHis(fs, "his.json", &h).ok());
  EXPECT_TRUE(h.empty());
  EXPECT_TRUE(GetHis(fs, "", &h).ok());
}

TEST(GetHisTest, DecodesObjectsAndNull) {
  FakeFileSystem fs;
  fs.files["h"] = "{\"a\":\"2016-06-18T05:04:46Z\",\"n\":1}\n";
  fs.files["null"] = "null";
  HistoryMap h;
  ASSERT_TRUE(GetHis(fs, "h", &h).ok());
  EXPECT_EQ(h["a"].text, "2016-06-18T05:04:46Z");
  EXPECT_EQ(h["n"].number, 1);
  ASSERT_TRUE(GetHis(fs, "null", &h).ok());
  EXPECT_TRUE(h.empty());
}

TEST(GetHisTest, RefusesWhatIsNotAHistory) {
  const struct {
    std::string content, want_prefix;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array "},
      {"\"s\"", "json: cannot unmarshal string "},
      {"1", "json: cannot unmarshal number "},
      {"true", "json: cannot unmarshal bool "},
      {"{\"a\":1e999}", "json: cannot unmarshal number 1e999 into a value of type float64"},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.files["h"] = c.content;
    HistoryMap h;
    const Status status = GetHis(fs, "h", &h);
    // Only the start is compared, since GetHis ends its own messages with text about the history.
    // The 1e999 case fails earlier, in DecodeJson.
    EXPECT_TRUE(status.message().starts_with(c.want_prefix))
        << c.content << ": " << status.message();
  }
}

TEST(SaveHisTest, WritesTheCompactSortedForm) {
  FakeFileSystem fs;
  fs.files["h"] = "{ \"b\": \"x\",\n \"a&<>\": [1.50, null] }";
  HistoryMap h;
  ASSERT_TRUE(GetHis(fs, "h", &h).ok());
  // "B" sorts before "a" because keys compare by byte, 0x42 against 0x61.
  h["B"] = JsonValue::String("2020-01-01T00:00:00Z");
  ASSERT_TRUE(SaveHis(fs, h, "h").ok());
  EXPECT_EQ(fs.files["h"],
            "{\"B\":\"2020-01-01T00:00:00Z\",\"a\\u0026\\u003c\\u003e\":[1.5,null],\"b\":\"x\"}\n");
  ASSERT_TRUE(SaveHis(fs, HistoryMap(), "empty").ok());
  EXPECT_EQ(fs.files["empty"], "{}\n");
}

TEST(SaveHisTest, FailuresKeepThePreviousFile) {
  FakeFileSystem fs;
  fs.files["h"] = "{}\n";
  fs.read_only.insert("h");
  HistoryMap h;
  // The history has to differ from the file, or SaveHis would return success without trying to
  // write.
  h["a"] = JsonValue::String("t");
  EXPECT_EQ(SaveHis(fs, h, "h").message(), "json が書き込めません");
  EXPECT_EQ(fs.files["h"], "{}\n");
}

}  // namespace
