/*
 * Checks how addresses are built, endpoint texts parsed, region names judged and the shared target
 * updated, always by exact result. The first three tests walk tables and stream the input into
 * each message, so a failing row can be told from the others. The last drives an S3Location
 * through Configure, Learn and Current. No transport is set up, so no request is sent.
 */
#include "s3/endpoint.h"

#include <gtest/gtest.h>

namespace {

// The host depends on both the name and the target, so each row gives both. Lengths 2, 3, 63 and
// 64 lie on either side of the limits for a virtual host: "abc" moves into the host and leaves the
// path "/", while "ab" stays in the path as "/ab". A slash in a key separates segments and is
// kept; in a bucket name it becomes %2F, so that the name stays one segment.
TEST(AddressForTest, VirtualHostOrPathStyle) {
  S3Target regional;
  regional.region = "eu-west-1";
  regional.regional = true;
  S3Target service;
  // The port is not 443, so it has to appear in the host of each address built for this target.
  service.service = "objects.example:9443";
  const S3Target global;
  const struct {
    std::string bucket, key;
    S3Target target;
    std::string host, path;
  } cases[] = {
      {"my-bucket", "", global, "my-bucket.s3.amazonaws.com", "/"},
      {"my-bucket", "conf/a b+.ini", global, "my-bucket.s3.amazonaws.com", "/conf/a%20b%2B.ini"},
      {"abc", "", global, "abc.s3.amazonaws.com", "/"},
      {"ab", "", global, "s3.amazonaws.com", "/ab"},
      {std::string(63, 'a'), "", global, std::string(63, 'a') + ".s3.amazonaws.com", "/"},
      {std::string(64, 'a'), "", global, "s3.amazonaws.com", "/" + std::string(64, 'a')},
      {"my.bucket", "k", global, "s3.amazonaws.com", "/my.bucket/k"},
      {"My_Bucket", "", global, "s3.amazonaws.com", "/My_Bucket"},
      {"-bucket", "", global, "s3.amazonaws.com", "/-bucket"},
      {"bucket-", "", global, "s3.amazonaws.com", "/bucket-"},
      {"b/c d", "", global, "s3.amazonaws.com", "/b%2Fc%20d"},
      {"日本", "", global, "s3.amazonaws.com", "/%E6%97%A5%E6%9C%AC"},
      // A region's own endpoint, in the same two styles.
      {"my-bucket", "a/b", regional, "my-bucket.s3.eu-west-1.amazonaws.com", "/a/b"},
      {"my.bucket", "a/b", regional, "s3.eu-west-1.amazonaws.com", "/my.bucket/a/b"},
      // A configured service: path style for every name.
      {"my-bucket", "a b", service, "objects.example:9443", "/my-bucket/a%20b"},
      {"my-bucket", "", service, "objects.example:9443", "/my-bucket"},
  };
  for (const auto& c : cases) {
    const S3Address a = AddressFor(c.bucket, c.key, c.target);
    EXPECT_EQ(a.host, c.host) << c.bucket << " " << c.target.region;
    EXPECT_EQ(a.path, c.path) << c.bucket << " " << c.target.region;
  }
}

TEST(ParseEndpointTest, GoodAndBad) {
  const struct {
    std::string text, service;
  } good[] = {
      {"https://objects.example", "objects.example"},
      {"https://objects.example/", "objects.example"},
      {"HTTPS://Objects.Example:9443", "objects.example:9443"},
      {"https://objects.example:443", "objects.example"},
      {"https://10.0.0.5:7480", "10.0.0.5:7480"},
      {"https://[fd00::5]:7480", "[fd00::5]:7480"},
      {"https://[::1]", "[::1]"},
  };
  for (const auto& c : good) {
    std::string service;
    EXPECT_TRUE(ParseEndpoint(c.text, &service).ok()) << c.text;
    EXPECT_EQ(service, c.service) << c.text;
  }
  const struct {
    std::string text, why;
  } bad[] = {
      {"", "it does not begin with https://"},
      {"http://objects.example", "it does not begin with https://"},
      {"objects.example:9443", "it does not begin with https://"},
      {"https://", "its host is not valid"},
      {"https://objects.example/bucket", "it holds more than a host and a port"},
      {"https://objects.example?x=1", "it holds more than a host and a port"},
      {"https://user:pw@objects.example", "it holds a user part"},
      {"https://objects.example:", "its port is not a number from 1 to 65535"},
      {"https://objects.example:0", "its port is not a number from 1 to 65535"},
      {"https://objects.example:65536", "its port is not a number from 1 to 65535"},
      {"https://objects.example:99999999999", "its port is not a number"},
      {"https://objects.example:94x3", "its port is not a number"},
      {"https://obj ects.example", "its host is not valid"},
      {"https://-objects.example", "its host is not valid"},
      {"https://objects..example", "its host is not valid"},
      {"https://[fd00::5", "its host is not valid"},
  };
  for (const auto& c : bad) {
    // The preset value shows that a refused text leaves the output as it was.
    std::string service = "unchanged";
    const Status status = ParseEndpoint(c.text, &service);
    EXPECT_FALSE(status.ok()) << c.text;
    // The message is compared whole, so a row passes only when its text is refused for the stated
    // reason.
    EXPECT_EQ(status.message(), c.why) << c.text;
    EXPECT_EQ(service, "unchanged") << c.text;
  }
}

// A region becomes part of the host "s3.<region>.amazonaws.com", where a dot or a slash would
// change which host is addressed; hence the rows with those characters. The 33 letters are one
// over the limit.
TEST(IsRegionNameTest, Table) {
  for (const char* yes : {"us-east-1", "eu-west-1", "ap-northeast-3", "cn-north-1", "a"}) {
    EXPECT_TRUE(IsRegionName(yes)) << yes;
  }
  for (const std::string& no :
       {std::string(), std::string("EU-west-1"), std::string("eu_west"), std::string("eu.west"),
        std::string("evil.example/x"), std::string(33, 'a'), std::string("eu west")}) {
    EXPECT_FALSE(IsRegionName(no)) << no;
  }
}

// A location that was never configured starts as a default S3Target. Learn has to return the new
// target and also store it: S3Client tries the current request again with the returned one, while
// later requests read Current.
TEST(S3LocationTest, LearningARegion) {
  S3Location aws;
  EXPECT_EQ(aws.Current(), S3Target());
  const S3Target learned = aws.Learn("eu-west-1");
  EXPECT_EQ(learned.region, "eu-west-1");
  EXPECT_TRUE(learned.regional);
  EXPECT_EQ(aws.Current(), learned);

  // A configured service keeps its host; only the signing region changes.
  S3Location service;
  S3Target configured;
  configured.service = "objects.example:9443";
  service.Configure(configured);
  const S3Target after = service.Learn("eu-central-1");
  EXPECT_EQ(after.service, "objects.example:9443");
  EXPECT_EQ(after.region, "eu-central-1");
  EXPECT_FALSE(after.regional);
}

}  // namespace
