/*
 * Runs ListPages against scripted HTTP answers and compares the keys, the requested URLs and the
 * failure text. ListKeys gathers the pages into one list, Page writes the XML bodies, and the
 * fixture holds the fake services whose transport records the requests. The script must be in
 * place before a listing starts.
 */
#include "s3/list_keys.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace {

using Answer = ScriptedTransport::Answer;

// The whole listing, as a run takes it: empty when it failed.
std::vector<BucketObject> ListKeys(const S3Services& services, const std::string& bucket,
                                   std::string* failure = nullptr) {
  std::vector<BucketObject> keys;
  const bool listed = ListPages(
      services, bucket,
      [&keys](std::vector<BucketObject>& page) {
        // The objects can be moved out because ListPages has already copied the last key, which it
        // may need as the next marker, before it calls the sink.
        for (BucketObject& o : page) keys.push_back(std::move(o));
      },
      failure);
  // Pages that arrived before a later request failed are dropped. In the row "later page fails"
  // the key "a" has been handed over when the 404 comes, and the result must still be empty.
  if (!listed) keys.clear();
  return keys;
}

// Puts `extra` ahead of the entries, where the tests place IsTruncated and NextMarker. Keys go in
// without XML escaping, so they must not hold "<" or "&".
std::string Page(const std::vector<std::string>& keys, const std::string& extra = "") {
  std::string body = "<ListBucketResult>" + extra;
  for (const std::string& k : keys) {
    body += "<Contents><Key>" + k +
            "</Key><LastModified>2020-01-01T00:00:00.000Z</LastModified>"
            "</Contents>";
  }
  return body + "</ListBucketResult>";
}

class ListKeysTest : public testing::Test {
 protected:
  // S3Client looks up credentials before each attempt and sends nothing to S3 without them; the
  // fake environment supplies them here.
  ListKeysTest() {
    s3_.env["AWS_ACCESS_KEY_ID"] = "AKID";
    s3_.env["AWS_SECRET_ACCESS_KEY"] = "SECRET";
  }

  // Key is dereferenced unchecked, so this suits only answers whose entries each have a key, as
  // Page writes them.
  std::vector<std::string> Keys(const std::string& bucket) {
    std::vector<std::string> keys;
    for (const BucketObject& o : ListKeys(s3_.services, bucket)) keys.push_back(*o.Key);
    return keys;
  }

  std::vector<std::string> Urls() {
    std::vector<std::string> urls;
    for (const HttpRequest& r : s3_.transport.requests) urls.push_back(r.url);
    return urls;
  }

  FakeS3 s3_;
};

TEST_F(ListKeysTest, OneRequestForOnePage) {
  s3_.transport.script = {Answer{200, "", {}, Page({"a", "b"})}};
  EXPECT_EQ(Keys("my-bucket"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Urls(), std::vector<std::string>{"https://my-bucket.s3.amazonaws.com/"});
}

// Covers both sources of the next marker. The first page names none, so its last key "b" is used;
// the second names "x/y z", which takes precedence over its last key "c d" and is sent encoded.
// The dot in the bucket name forces path style.
TEST_F(ListKeysTest, FollowsTruncatedAnswers) {
  s3_.transport.script = {
      Answer{200, "", {}, Page({"a", "b"}, "<IsTruncated>true</IsTruncated>")},
      Answer{200,
             "",
             {},
             Page({"c d"}, "<IsTruncated>true</IsTruncated><NextMarker>x/y z</NextMarker>")},
      Answer{200, "", {}, Page({"z"}, "<IsTruncated>false</IsTruncated>")}};
  EXPECT_EQ(Keys("my.bucket"), (std::vector<std::string>{"a", "b", "c d", "z"}));
  EXPECT_EQ(Urls(),
            (std::vector<std::string>{"https://s3.amazonaws.com/my.bucket",
                                      "https://s3.amazonaws.com/my.bucket?marker=b",
                                      "https://s3.amazonaws.com/my.bucket?marker=x%2Fy%20z"}));
}

TEST_F(ListKeysTest, AnyFailureGivesTheEmptyListAndSaysWhy) {
  const struct {
    const char* name;
    std::vector<Answer> script;
    std::string why;
  } cases[] = {
      {"access denied",
       {Answer{403, "403 Forbidden", {}, "<Error><Code>AccessDenied</Code></Error>"}},
       "GET https://bucket.s3.amazonaws.com/: 403 AccessDenied: "},
      {"undecodable",
       {Answer{200, "", {}, "<ListBucketResult><Contents>"}},
       "GET https://bucket.s3.amazonaws.com/: the answer is not a bucket listing"},
      {"not xml",
       {Answer{200, "", {}, "<html"}},
       "GET https://bucket.s3.amazonaws.com/: the answer is not a bucket listing"},
      {"later page fails",
       {Answer{200, "", {}, Page({"a"}, "<IsTruncated>true</IsTruncated>")},
        Answer{404, "404 Not Found", {}, ""}},
       "GET https://bucket.s3.amazonaws.com/: 404 Not Found"},
      {"marker does not move on",
       {Answer{200, "", {}, Page({"b"}, "<IsTruncated>true</IsTruncated>")},
        Answer{200, "", {}, Page({"a"}, "<IsTruncated>true</IsTruncated>")}},
       "the listing is truncated but names no later marker than \"b\""},
      {"truncated and empty",
       {Answer{200, "", {}, Page({}, "<IsTruncated>true</IsTruncated>")}},
       "the listing is truncated but names no later marker than \"\""},
      {"no answer", {}, "GET \"https://bucket.s3.amazonaws.com/\": "},
  };
  for (const auto& c : cases) {
    // A new transport keeps answers and recorded requests of one row from reaching the next.
    s3_.transport = ScriptedTransport();
    s3_.transport.script = c.script;
    std::string why = "stale";
    EXPECT_TRUE(ListKeys(s3_.services, "bucket", &why).empty()) << c.name;
    // 27 is the length of "the bucket listing failed: ". Only the start is compared, because some
    // causes run on past the text in the row, such as the one ending in "AccessDenied: ".
    EXPECT_EQ(why.substr(0, 27 + c.why.size()), "the bucket listing failed: " + c.why) << c.name;
  }
  s3_.transport = ScriptedTransport();
  s3_.transport.script = {Answer{200, "", {}, Page({"a"})}};
  // ListPages must empty the text on success, so a value left in place would show.
  std::string why = "stale";
  EXPECT_EQ(ListKeys(s3_.services, "bucket", &why).size(), 1u);
  EXPECT_EQ(why, "");
}

// ListPages refuses the empty name before it creates a client, so not even a credentials lookup
// happens.
TEST_F(ListKeysTest, EmptyBucketNameSendsNothing) {
  std::string why;
  EXPECT_TRUE(ListKeys(s3_.services, "", &why).empty());
  EXPECT_EQ(why, "the bucket listing failed: no bucket name is configured (BUCKET)");
  EXPECT_TRUE(s3_.transport.requests.empty());
}

}  // namespace
