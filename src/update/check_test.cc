#include "update/check.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/fakes.h"

namespace {

using Answer = ScriptedTransport::Answer;

TEST(GetLinesTest, OneSeparatorForTheWholeText) {
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"a\nb\n", {"a", "b", ""}},         {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\rb\r", {"a", "b", ""}},         {"a\r\nb\nc", {"a", "b\nc"}},
      {"a\nb\rc", {"a\nb", "c"}},         {"", {""}},
      {"k1\r\nk2\r\n", {"k1", "k2", ""}}, {" a \t", {" a \t"}},
  };
  for (const auto& c : cases) EXPECT_EQ(GetLines(c.text), c.want) << c.text;
}

TEST(ModtimeTest, WholeSecondsInUtc) {
  EXPECT_EQ(Modtime(UtcTime{1466226286, 999999999}), "2016-06-18T05:04:46Z");
  EXPECT_EQ(Modtime(UtcTime{0, 0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Modtime(UtcTime{951868800, 0}), "2000-03-01T00:00:00Z");
}

BucketObject Entry(const std::string& key, int64_t seconds) {
  BucketObject o;
  o.Key = key;
  o.LastModified = UtcTime{seconds, 0};
  return o;
}

class CheckTest : public testing::Test {
 protected:
  CheckTest() {
    s3_.env["AWS_ACCESS_KEY_ID"] = "AKID";
    s3_.env["AWS_SECRET_ACCESS_KEY"] = "SECRET";
    keys_ = {Entry("app.zip", 1466226286), Entry("watch.txt", 1466226287),
             Entry("conf/a.ini", 1466226288)};
  }

  // Scripts one successful download of `body`.
  void Serve(const std::string& body) {
    s3_.transport.script.push_back(
        Answer{206,
               "206 Partial Content",
               {{"Content-Range",
                 "bytes 0-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size())}},
               body});
  }

  Status Check(const std::string& key, bool* changed) {
    return CheckNew(key, keys_, hismap_, "bucket", ctx_, changed);
  }

  FakeS3 s3_;
  std::ostringstream out_;
  CheckContext ctx_{DownloadServices{&s3_.services, &s3_.fs, &out_, PathStyle::kPosix}};
  std::vector<BucketObject> keys_;
  HistoryMap hismap_;
};

TEST_F(CheckTest, NewObjectIsFetchedAndRecorded) {
  Serve("zipdata");
  bool changed;
  ASSERT_TRUE(Check("app.zip", &changed).ok());
  EXPECT_TRUE(changed);
  EXPECT_EQ(out_.str(), "skey app.zip\nDownloaded file app.zip 7 bytes\n");
  EXPECT_EQ(s3_.fs.files["app.zip"], "zipdata");
  EXPECT_EQ(hismap_["app.zip"].text, "2016-06-18T05:04:46Z");
}

TEST_F(CheckTest, OnlyTheSameTextCountsAsUnchanged) {
  const struct {
    JsonValue entry;
    bool changed;
  } cases[] = {
      {JsonValue::String("2016-06-18T05:04:46Z"), false},
      {JsonValue::String("2016-06-18T05:04:46.000Z"), true},
      {JsonValue::String("2016-06-18T05:04:46+00:00"), true},
      {JsonValue::String("2030-01-01T00:00:00Z"), true},
      {JsonValue(), true},
      {[] {
         JsonValue n;
         n.kind = JsonValue::kNumber;
         return n;
       }(),
       true},
  };
  for (const auto& c : cases) {
    s3_.transport = ScriptedTransport();
    Serve("z");
    hismap_["app.zip"] = c.entry;
    bool changed;
    ASSERT_TRUE(Check("app.zip", &changed).ok());
    EXPECT_EQ(changed, c.changed) << EncodeJson(c.entry);
    EXPECT_EQ(s3_.transport.requests.size(), c.changed ? 1u : 0u) << EncodeJson(c.entry);
    EXPECT_EQ(hismap_["app.zip"].text, "2016-06-18T05:04:46Z");
  }
}

TEST_F(CheckTest, MissingKeyEndsTheRun) {
  bool changed;
  for (const char* key : {"APP.ZIP", "app.zip ", ""}) {
    out_.str("");
    EXPECT_EQ(Check(key, &changed).message(), std::string(key) + "がBucketに見つかりません");
    EXPECT_EQ(out_.str(), "skey " + std::string(key) + "\n");
  }
}

TEST_F(CheckTest, FailedTransferKeepsHistoryAndFileAndIsNotRepeated) {
  s3_.fs.files["app.zip"] = "old";
  hismap_["app.zip"] = JsonValue::String("2000-01-01T00:00:00Z");
  s3_.transport.script = {Answer{403,
                                 "403 Forbidden",
                                 {{"X-Amz-Request-Id", "R"}},
                                 "<Error><Code>AccessDenied</Code><Message>Access "
                                 "Denied</Message></Error>"}};
  bool changed = true;
  ASSERT_TRUE(Check("app.zip", &changed).ok());
  EXPECT_FALSE(changed);
  EXPECT_EQ(out_.str(),
            "skey app.zip\nFailed to download file AccessDenied: Access Denied\n"
            "\tstatus code: 403, request id: R\n");
  EXPECT_EQ(s3_.fs.files["app.zip"], "old");
  EXPECT_EQ(hismap_["app.zip"].text, "2000-01-01T00:00:00Z");
  ASSERT_TRUE(Check("app.zip", &changed).ok());
  EXPECT_EQ(s3_.transport.requests.size(), 1u);
}

TEST_F(CheckTest, WatchListChecksEachLine) {
  s3_.fs.files["watch.txt"] = "conf/a.ini\r\n\r\napp.zip\r\n";
  hismap_["app.zip"] = JsonValue::String("2016-06-18T05:04:46Z");
  Serve("ini");
  ASSERT_TRUE(CheckWatch("watch.txt", keys_, hismap_, "bucket", ctx_).ok());
  EXPECT_EQ(out_.str(), "skey conf/a.ini\nDownloaded file conf/a.ini 3 bytes\nskey app.zip\n");
}

TEST_F(CheckTest, WatchListFailures) {
  EXPECT_EQ(CheckWatch("watch.txt", keys_, hismap_, "bucket", ctx_).message(),
            "watch.txtが読めません");
  s3_.fs.files["watch.txt"] =
      "\xEF\xBB\xBF"
      "app.zip\n";
  EXPECT_EQ(CheckWatch("watch.txt", keys_, hismap_, "bucket", ctx_).message(),
            "\xEF\xBB\xBF"
            "app.zipがBucketに見つかりません");
}

}  // namespace
