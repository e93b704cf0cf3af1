#include "s3/s3_client.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace {

using Answer = ScriptedTransport::Answer;

TEST(AddressForTest, VirtualHostOrPathStyle) {
  const struct {
    std::string bucket, key, host, path;
  } cases[] = {
      {"my-bucket", "", "my-bucket.s3.amazonaws.com", "/"},
      {"my-bucket", "conf/a b+.ini", "my-bucket.s3.amazonaws.com", "/conf/a%20b%2B.ini"},
      {"abc", "", "abc.s3.amazonaws.com", "/"},
      {"ab", "", "s3.amazonaws.com", "/ab"},
      {std::string(63, 'a'), "", std::string(63, 'a') + ".s3.amazonaws.com", "/"},
      {std::string(64, 'a'), "", "s3.amazonaws.com", "/" + std::string(64, 'a')},
      {"my.bucket", "k", "s3.amazonaws.com", "/my.bucket/k"},
      {"My_Bucket", "", "s3.amazonaws.com", "/My_Bucket"},
      {"-bucket", "", "s3.amazonaws.com", "/-bucket"},
      {"bucket-", "", "s3.amazonaws.com", "/bucket-"},
      {"b/c d", "", "s3.amazonaws.com", "/b%2Fc%20d"},
      {"日本", "", "s3.amazonaws.com", "/%E6%97%A5%E6%9C%AC"},
  };
  for (const auto& c : cases) {
    const S3Address a = AddressFor(c.bucket, c.key);
    EXPECT_EQ(a.host, c.host) << c.bucket;
    EXPECT_EQ(a.path, c.path) << c.bucket;
  }
}

// A decoded 403 error answer with request id RID.
S3Failure Forbidden(const std::string& code, const std::string& message) {
  S3Failure f{S3Failure::kService};
  f.url = "https://b.s3.amazonaws.com/";
  f.status = 403;
  f.status_text = "403 Forbidden";
  f.request_id = "RID";
  f.body_decoded = true;
  f.code = code;
  f.message = message;
  return f;
}

TEST(S3ErrorTextTest, Table) {
  const S3Failure service = Forbidden("AccessDenied", "Access Denied");
  S3Failure region = service;
  region.status = 301;
  S3Failure empty = service;
  empty.status = 404;
  empty.status_text = "404 Not Found";
  empty.body_empty = true;
  S3Failure garbled = service;
  garbled.body_decoded = false;
  const S3Failure transport{S3Failure::kTransport, "GET \"https://h/\": refused"};
  const struct {
    S3Failure failure;
    std::string want;
  } cases[] = {
      {service, "AccessDenied: Access Denied\n\tstatus code: 403, request id: RID"},
      {region,
       "BucketRegionError: incorrect region, the bucket is not in 'us-east-1' region\n"
       "\tstatus code: 301, request id: RID"},
      {empty, "404NotFound: 404 Not Found\n\tstatus code: 404, request id: RID"},
      {garbled, "SerializationError: failed to decode S3 XML error response"},
      {transport, "RequestError: send request failed\ncaused by: GET \"https://h/\": refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(S3ErrorText(c.failure), c.want) << c.want;
}

TEST(S3FailureCauseTest, Table) {
  const S3Failure service =
      Forbidden("SignatureDoesNotMatch", "The request signature we calculated does not match");
  S3Failure empty = service;
  empty.status = 404;
  empty.status_text = "404 Not Found";
  empty.body_empty = true;
  empty.body_decoded = false;
  empty.request_id = "";
  S3Failure garbled = service;
  garbled.body_decoded = false;
  const struct {
    S3Failure failure;
    std::string want;
  } cases[] = {
      {service,
       "GET https://b.s3.amazonaws.com/: 403 SignatureDoesNotMatch: The request signature we "
       "calculated does not match (request id RID)"},
      {empty, "GET https://b.s3.amazonaws.com/: 404 Not Found"},
      {garbled,
       "GET https://b.s3.amazonaws.com/: 403 Forbidden (the error answer is not an S3 error "
       "document) (request id RID)"},
      {S3Failure{S3Failure::kTransport, "GET \"https://h/\": refused"},
       "GET \"https://h/\": refused"},
      {S3Failure{S3Failure::kNoCredentials, "NoCredentialProviders: no valid providers"},
       "NoCredentialProviders: no valid providers"},
  };
  for (const auto& c : cases) EXPECT_EQ(S3FailureCause(c.failure), c.want) << c.want;
}

class S3ClientTest : public testing::Test {
 protected:
  S3ClientTest() {
    s3_.env["AWS_ACCESS_KEY_ID"] = "AKID";
    s3_.env["AWS_SECRET_ACCESS_KEY"] = "SECRET";
  }

  bool Get(std::string* body, S3Failure* failure) {
    S3Client client(s3_.services);
    HttpResponse response;
    return client.Get(
        "bucket", "key", "", {{"Range", "bytes=0-9"}}, &response,
        [body](std::string_view d) {
          body->append(d);
          return true;
        },
        failure);
  }

  FakeS3 s3_;
};

const char kSlowDown[] = "<Error><Code>SlowDown</Code><Message>Reduce</Message></Error>";

TEST_F(S3ClientTest, RetriesServerErrorsThenSucceeds) {
  s3_.transport.script = {Answer{503, "", {}, kSlowDown}, Answer{.transport_error = "reset"},
                          Answer{200, "", {}, "data"}};
  std::string body;
  S3Failure failure;
  ASSERT_TRUE(Get(&body, &failure));
  EXPECT_EQ(body, "data");
  EXPECT_EQ(s3_.transport.requests.size(), 3u);
  ASSERT_EQ(s3_.sleeps.size(), 2u);
  EXPECT_GE(s3_.sleeps[0], 30);
  EXPECT_LE(s3_.sleeps[0], 59);
  EXPECT_GE(s3_.sleeps[1], 60);
  EXPECT_LE(s3_.sleeps[1], 118);
}

TEST_F(S3ClientTest, GivesUpAfterFourAttempts) {
  s3_.transport.script.assign(6, Answer{500, "500 Internal Server Error", {}, ""});
  std::string body;
  S3Failure failure;
  EXPECT_FALSE(Get(&body, &failure));
  EXPECT_EQ(s3_.transport.requests.size(), 4u);
  EXPECT_EQ(S3ErrorText(failure),
            "500InternalServerError: 500 Internal Server Error\n\tstatus code: 500, request id: ");
  EXPECT_TRUE(body.empty());
}

TEST_F(S3ClientTest, ClientErrorsAreNotRetried) {
  s3_.transport.script = {Answer{404,
                                 "404 Not Found",
                                 {{"x-amz-request-id", "R1"}},
                                 "<Error><Code>NoSuchKey</Code><Message>No key</Message></Error>"}};
  std::string body;
  S3Failure failure;
  EXPECT_FALSE(Get(&body, &failure));
  EXPECT_EQ(s3_.transport.requests.size(), 1u);
  EXPECT_EQ(S3ErrorText(failure), "NoSuchKey: No key\n\tstatus code: 404, request id: R1");
}

TEST_F(S3ClientTest, ExpiredTokenLooksCredentialsUpAgain) {
  s3_.transport.script = {
      Answer{400, "", {}, "<Error><Code>ExpiredToken</Code><Message>x</Message></Error>"},
      Answer{200, "", {}, "ok"}};
  s3_.env["AWS_ACCESS_KEY_ID"] = "OLD";
  // The key changes while the client waits before its retry.
  s3_.services.sleep = [this](int) { s3_.env["AWS_ACCESS_KEY_ID"] = "NEW"; };
  std::string body;
  S3Failure failure;
  ASSERT_TRUE(Get(&body, &failure));
  auto auth = [](const HttpRequest& r) {
    for (const auto& [n, v] : r.headers) {
      if (n == "Authorization") return v;
    }
    return std::string();
  };
  EXPECT_NE(auth(s3_.transport.requests[0]).find("Credential=OLD/"), std::string::npos);
  EXPECT_NE(auth(s3_.transport.requests[1]).find("Credential=NEW/"), std::string::npos);
}

TEST_F(S3ClientTest, BrokenBodyIsNotRetried) {
  s3_.transport.script = {Answer{200, "", {}, "0123456789", "", 4}, Answer{200, "", {}, "x"}};
  std::string body;
  S3Failure failure;
  EXPECT_FALSE(Get(&body, &failure));
  EXPECT_EQ(failure.kind, S3Failure::kBody);
  EXPECT_EQ(body, "0123");
  EXPECT_EQ(s3_.transport.requests.size(), 1u);
}

TEST_F(S3ClientTest, NoCredentialsSendsNothing) {
  s3_.env.clear();
  s3_.env["AWS_EC2_METADATA_DISABLED"] = "true";
  std::string body;
  S3Failure failure;
  EXPECT_FALSE(Get(&body, &failure));
  EXPECT_EQ(failure.kind, S3Failure::kNoCredentials);
  EXPECT_TRUE(s3_.transport.requests.empty());
}

std::string HeaderOf(const HttpRequest& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "";
}

TEST_F(S3ClientTest, SkewedClockIsCorrectedOnceForTheWholeRun) {
  // The machine runs three hours ahead of the service.
  const int64_t service_now = 1797339600;  // 2026-12-15T13:00:00Z
  s3_.local_now = service_now + 3 * 3600;
  const std::string skewed =
      "<Error><Code>RequestTimeTooSkewed</Code><Message>too skewed</Message>"
      "<RequestTime>20261215T160000Z</RequestTime><ServerTime>2026-12-15T13:00:00Z</ServerTime>"
      "</Error>";
  s3_.transport.script = {Answer{503, "", {}, kSlowDown}, Answer{403, "", {}, skewed},
                          Answer{503, "", {}, kSlowDown}, Answer{503, "", {}, kSlowDown},
                          Answer{200, "", {}, "data"},    Answer{200, "", {}, "more"}};
  std::string body;
  S3Failure failure;
  // Four counted attempts besides the corrected one.
  ASSERT_TRUE(Get(&body, &failure));
  EXPECT_EQ(body, "data");
  ASSERT_EQ(s3_.transport.requests.size(), 5u);
  EXPECT_EQ(s3_.sleeps.size(), 3u);  // the correction is tried at once
  EXPECT_EQ(HeaderOf(s3_.transport.requests[1], "x-amz-date"), "20261215T160000Z");
  EXPECT_EQ(HeaderOf(s3_.transport.requests[2], "x-amz-date"), "20261215T130000Z");
  EXPECT_EQ(s3_.clock.offset(), -3 * 3600);
  // A later client of the run signs with the learnt offset from the start.
  body.clear();
  ASSERT_TRUE(Get(&body, &failure));
  EXPECT_EQ(HeaderOf(s3_.transport.requests[5], "x-amz-date"), "20261215T130000Z");
}

TEST_F(S3ClientTest, SkewIsCorrectedOnlyOncePerRequest) {
  s3_.local_now = 1797339600 + 1200;
  const Answer skewed{403,
                      "403 Forbidden",
                      {{"Date", "Tue, 15 Dec 2026 13:00:00 GMT"}},
                      "<Error><Code>RequestTimeTooSkewed</Code><Message>m</Message></Error>"};
  s3_.transport.script = {skewed, skewed, skewed};
  std::string body;
  S3Failure failure;
  EXPECT_FALSE(Get(&body, &failure));
  EXPECT_EQ(s3_.transport.requests.size(), 2u);
  EXPECT_EQ(failure.code, "RequestTimeTooSkewed");
  EXPECT_EQ(S3FailureCause(failure),
            "GET https://bucket.s3.amazonaws.com/key: 403 RequestTimeTooSkewed: m");
}

TEST_F(S3ClientTest, RequestIsSignedForTheBucketHost) {
  s3_.transport.script = {Answer{200, "", {}, ""}};
  std::string body;
  S3Failure failure;
  ASSERT_TRUE(Get(&body, &failure));
  const HttpRequest& r = s3_.transport.requests[0];
  EXPECT_EQ(r.url, "https://bucket.s3.amazonaws.com/key");
  std::map<std::string, std::string> h(r.headers.begin(), r.headers.end());
  EXPECT_EQ(h["range"], "bytes=0-9");
  EXPECT_EQ(h["x-amz-content-sha256"], kEmptyPayloadSha256);
  EXPECT_EQ(h.count("x-amz-security-token"), 0u);
  EXPECT_NE(h["Authorization"].find("SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"),
            std::string::npos);
}

}  // namespace
