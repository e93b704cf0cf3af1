/*
 * Table tests for the region decision and for reading a region out of an endpoint's host, then
 * round trips of the remembered region through a fake file system. The first two feed plain values
 * in and compare the results, with no state between rows. The last three write with RememberRegion
 * or plant bytes directly, then read back with ReadRememberedRegion, where "" means that the
 * region has to be learned again. Each of them works on a fresh FakeFileSystem, so no file carries
 * over from one to the next.
 */
#include "s3/bucket_region.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace {

// Rows fill RegionAnswer by position: status, header region, code, body region, endpoint. Swapping
// two of its string members would still compile but would change what the rows mean.
TEST(DecideRegionTest, Table) {
  using K = RegionDecision::Kind;
  // The endpoint lies in eu-west-1, so the row whose header says eu-central-1 shows which of the
  // two sources was used.
  const std::string kEndpoint = "my-bucket.s3.eu-west-1.amazonaws.com";
  // For kAskBucket and kNone the expected region is "", even where the answer did name one, as in
  // the 403 row. A caller may therefore use the region only with kFollow.
  const struct {
    const char* name;
    RegionAnswer answer;
    std::string signed_region;
    K kind;
    std::string region;
  } cases[] = {
      {"301 with the header",
       {301, "eu-west-1", "PermanentRedirect", "", kEndpoint},
       "us-east-1",
       K::kFollow,
       "eu-west-1"},
      {"301, the header wins over the body",
       {301, "eu-central-1", "", "", kEndpoint},
       "us-east-1",
       K::kFollow,
       "eu-central-1"},
      {"301, the body's endpoint alone",
       {301, "", "PermanentRedirect", "", kEndpoint},
       "us-east-1",
       K::kFollow,
       "eu-west-1"},
      {"301 without a region (HEAD, newer region)",
       {301, "", "", "", ""},
       "us-east-1",
       K::kAskBucket,
       ""},
      {"301 whose header is no region name",
       {301, "x.evil.example", "", "", ""},
       "us-east-1",
       K::kAskBucket,
       ""},
      {"301 whose endpoint names another domain",
       {301, "", "PermanentRedirect", "", "s3.eu-west-1.evil.example"},
       "us-east-1",
       K::kAskBucket,
       ""},
      {"400 malformed with the region",
       {400, "", "AuthorizationHeaderMalformed", "ap-northeast-1", ""},
       "us-east-1",
       K::kFollow,
       "ap-northeast-1"},
      {"400 malformed, the header alone",
       {400, "ap-northeast-1", "AuthorizationHeaderMalformed", "", ""},
       "us-east-1",
       K::kFollow,
       "ap-northeast-1"},
      {"400 malformed, a region text that is no region",
       {400, "", "AuthorizationHeaderMalformed", "eu-west-1/../x", ""},
       "us-east-1",
       K::kAskBucket,
       ""},
      {"400 illegal location",
       {400, "", "IllegalLocationConstraintException", "", ""},
       "us-east-1",
       K::kAskBucket,
       ""},
      {"400 illegal location with the header",
       {400, "ap-east-1", "IllegalLocationConstraintException", "", ""},
       "us-east-1",
       K::kFollow,
       "ap-east-1"},
      {"the region already signed for", {301, "eu-west-1", "", "", ""}, "eu-west-1", K::kNone, ""},
      {"another 400",
       {400, "eu-west-1", "InvalidRequest", "eu-west-1", ""},
       "us-east-1",
       K::kNone,
       ""},
      {"403 with the header",
       {403, "eu-west-1", "AccessDenied", "", ""},
       "us-east-1",
       K::kNone,
       ""},
      {"404", {404, "", "NoSuchKey", "", ""}, "us-east-1", K::kNone, ""},
  };
  for (const auto& c : cases) {
    const RegionDecision d = DecideRegion(c.answer, c.signed_region);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.region, c.region) << c.name;
  }
}

// Covers both spellings, "s3." and "s3-" before the region, with and without a bucket in front,
// and the dualstack label, which must not be taken for the region. The rows that give "" show that
// the host has to end in amazonaws.com, that the service has to be S3, and that the global
// endpoint names no region.
TEST(RegionOfEndpointTest, Table) {
  const struct {
    std::string host, region;
  } cases[] = {
      {"b.s3.eu-west-1.amazonaws.com", "eu-west-1"},
      {"s3.eu-west-1.amazonaws.com", "eu-west-1"},
      {"s3-eu-west-1.amazonaws.com", "eu-west-1"},
      {"b.s3-ap-southeast-2.amazonaws.com", "ap-southeast-2"},
      {"b.s3.dualstack.eu-north-1.amazonaws.com", "eu-north-1"},
      {"s3.amazonaws.com", ""},
      {"b.s3.amazonaws.com", ""},
      {"s3.eu-west-1.amazonaws.com.evil.example", ""},
      {"ec2.eu-west-1.amazonaws.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RegionOfEndpoint(c.host), c.region) << c.host;
}

// The region is stored with its bucket and service, and a read must match both: "other" at the
// same service gives "", and so does "b" at objects.example.
TEST(RememberedRegionTest, KeptForOneBucketAtOneService) {
  FakeFileSystem fs;
  const std::string path = RegionFileFor("history.json");
  EXPECT_EQ(path, "history.json.region");
  EXPECT_EQ(ReadRememberedRegion(fs, path, "b", ""), "");
  ASSERT_TRUE(RememberRegion(fs, path, "b", "", "eu-west-1").ok());
  // One commit, at the final path, shows that the write went through the replacing step and not
  // straight into the file.
  EXPECT_EQ(fs.commits, std::vector<std::string>{path});
  EXPECT_EQ(ReadRememberedRegion(fs, path, "b", ""), "eu-west-1");
  EXPECT_EQ(ReadRememberedRegion(fs, path, "other", ""), "");
  EXPECT_EQ(ReadRememberedRegion(fs, path, "b", "objects.example"), "");
}

// A write that fails (a full disk, a read-only file) or a kill before the
// new file is in place leaves the old one whole.
TEST(RememberedRegionTest, AFailedWriteKeepsTheOldFile) {
  for (const bool killed : {false, true}) {
    FakeFileSystem fs;
    ASSERT_TRUE(RememberRegion(fs, "h.region", "b", "", "eu-west-1").ok());
    // A copy of the bytes, taken before the second write, so that the comparison below is with the
    // old content and not with whatever the map holds by then.
    const std::string before = fs.files["h.region"];
    if (killed) {
      fs.steps_left = 0;  // killed before the new file is put in place
    } else {
      fs.read_only.insert("h.region");
    }
    EXPECT_FALSE(RememberRegion(fs, "h.region", "b", "", "ap-east-1").ok()) << killed;
    EXPECT_EQ(fs.files["h.region"], before) << killed;
    // Reading back as well as comparing bytes shows that the old region is still usable after the
    // failure.
    EXPECT_EQ(ReadRememberedRegion(fs, "h.region", "b", ""), "eu-west-1") << killed;
  }
}

TEST(RememberedRegionTest, AFileNotOursIsIgnored) {
  const std::string path = "h.region";
  // In order: an empty file, cut-off JSON, an array, a region that is no region name, a missing
  // endpoint member, a region that is a number, and a well-formed object for the right bucket
  // whose extra member runs to 5000 characters. All must read as "", not as an error.
  for (const std::string& bytes :
       {std::string(""), std::string("{"), std::string("[]"),
        std::string(R"({"bucket":"b","endpoint":"","region":"../../etc"})"),
        std::string(R"({"bucket":"b","region":"eu-west-1"})"),
        std::string(R"({"bucket":"b","endpoint":"","region":7})"),
        R"({"bucket":"b","endpoint":"","region":"eu-west-1","x":")" + std::string(5000, 'a') +
            "\"}"}) {
    FakeFileSystem fs;
    fs.files[path] = bytes;
    // The message shows at most 60 bytes of the input, which keeps the 5000-character case
    // readable.
    EXPECT_EQ(ReadRememberedRegion(fs, path, "b", ""), "") << bytes.substr(0, 60);
  }
}

}  // namespace
