/*
 * Checks how failures are worded and how the S3 client reacts to scripted answers: which it
 * retries, which it corrects for, and which end the request. The table tests for the two text
 * functions build S3Failure values by hand. The S3ClientTest tests run S3Client::Get against a
 * FakeS3, whose transport hands out the scripted answers in order and records the requests it was
 * sent. A test therefore sets up the script, environment and clock first, calls Get, and then
 * inspects the requests, sleeps, clock offset or region left behind.
 */
#include "s3/s3_client.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace {

using Answer = ScriptedTransport::Answer;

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
  // The variants keep the decoded code AccessDenied on purpose: the expected texts show that a 301
  // status, an empty body and an undecoded body each take precedence over that code.
  S3Failure region = service;
  region.status = 301;
  S3Failure empty = service;
  empty.status = 404;
  // An empty body gives no code, so the text makes one from the status line by dropping its
  // spaces: "404 Not Found" becomes "404NotFound".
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
  // Empty and undecoded at once: the expected text has no "not an S3 error document" note, so
  // emptiness must be tested before decoding. The blank request id also drops the whole "(request
  // id ...)" part.
  S3Failure empty = service;
  empty.status = 404;
  empty.status_text = "404 Not Found";
  empty.body_empty = true;
  empty.body_decoded = false;
  empty.request_id = "";
  // The code is still set here but must not be shown, because the body was not decoded; the status
  // line stands in for it, and the request id is kept.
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

// googletest builds a new fixture for each test, so scripts, learnt offsets and learnt regions do
// not leak from one test to the next.
class S3ClientTest : public testing::Test {
 protected:
  S3ClientTest() {
    // The credentials come from the fake environment, so a test can replace or remove them before
    // it calls Get.
    s3_.env["AWS_ACCESS_KEY_ID"] = "AKID";
    s3_.env["AWS_SECRET_ACCESS_KEY"] = "SECRET";
  }

  bool Get(std::string* body, S3Failure* failure) {
    // Each call makes a new client. Whatever a second Get still knows from the first, such as the
    // clock offset or the bucket's region, must therefore live in the shared services and not in
    // the client.
    S3Client client(s3_.services);
    HttpResponse response;
    // The sink appends to `body`, so a test that calls Get twice and compares the body has to
    // clear it in between.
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
  // A 503 and a failed connection are both retried, and each one costs a wait; the third request
  // delivers the data.
  s3_.transport.script = {Answer{503, "", {}, kSlowDown}, Answer{.transport_error = "reset"},
                          Answer{200, "", {}, "data"}};
  std::string body;
  S3Failure failure;
  ASSERT_TRUE(Get(&body, &failure));
  EXPECT_EQ(body, "data");
  EXPECT_EQ(s3_.transport.requests.size(), 3u);
  ASSERT_EQ(s3_.sleeps.size(), 2u);
  // The waits vary, so only their bounds are checked. The second range is the first one doubled: 2
  // * 30 = 60 and 2 * 59 = 118.
  EXPECT_GE(s3_.sleeps[0], 30);
  EXPECT_LE(s3_.sleeps[0], 59);
  EXPECT_GE(s3_.sleeps[1], 60);
  EXPECT_LE(s3_.sleeps[1], 118);
}

TEST_F(S3ClientTest, GivesUpAfterFourAttempts) {
  // More answers are scripted than the client may use, so the count of four shows the client's own
  // limit and not the end of the script.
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
  // The request id in the expected text comes from the x-amz-request-id header, the code and
  // message from the XML body.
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
  // ExpiredToken is an exception to the rule that client errors are final: the 400 is retried, and
  // the credentials are read again for the second request instead of being reused.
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
    // This has to be a std::string and not "", since both returns of the lambda must deduce the
    // same type.
    return std::string();
  };
  EXPECT_NE(auth(s3_.transport.requests[0]).find("Credential=OLD/"), std::string::npos);
  EXPECT_NE(auth(s3_.transport.requests[1]).find("Credential=NEW/"), std::string::npos);
}

TEST_F(S3ClientTest, BrokenBodyIsNotRetried) {
  // The last field cuts the body off after 4 bytes, so the sink sees "0123". The second answer
  // would let a retry succeed, which makes a wrong retry show up as a true result.
  s3_.transport.script = {Answer{200, "", {}, "0123456789", "", 4}, Answer{200, "", {}, "x"}};
  std::string body;
  S3Failure failure;
  EXPECT_FALSE(Get(&body, &failure));
  EXPECT_EQ(failure.kind, S3Failure::kBody);
  // Bytes already handed to the sink cannot be taken back; a retry would append a second body to
  // this piece.
  EXPECT_EQ(body, "0123");
  EXPECT_EQ(s3_.transport.requests.size(), 1u);
}

TEST_F(S3ClientTest, NoCredentialsSendsNothing) {
  s3_.env.clear();
  // With the keys gone, the lookup could still turn to the EC2 metadata service; this variable
  // switches that off, so that no request at all is expected.
  s3_.env["AWS_EC2_METADATA_DISABLED"] = "true";
  std::string body;
  S3Failure failure;
  EXPECT_FALSE(Get(&body, &failure));
  EXPECT_EQ(failure.kind, S3Failure::kNoCredentials);
  EXPECT_TRUE(s3_.transport.requests.empty());
}

// Names are compared exactly, so callers pass the lower-case form in which signed headers are
// sent. A missing header gives "".
std::string HeaderOf(const HttpRequest& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "";
}

TEST_F(S3ClientTest, SkewedClockIsCorrectedOnceForTheWholeRun) {
  // The machine runs three hours ahead of the service.
  const int64_t service_now = 1797339600;  // 2026-12-15T13:00:00Z
  // The local clock reads 16:00 while the service has 13:00, so the offset to learn is 13:00 -
  // 16:00 = -10800 seconds.
  s3_.local_now = service_now + 3 * 3600;
  const std::string skewed =
      "<Error><Code>RequestTimeTooSkewed</Code><Message>too skewed</Message>"
      "<RequestTime>20261215T160000Z</RequestTime><ServerTime>2026-12-15T13:00:00Z</ServerTime>"
      "</Error>";
  // The first five answers serve the first Get: the 503s and the final 200 are the four counted
  // attempts, and the 403 in between is the skew refusal. The sixth answer is for the second Get.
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
  // The retry after the first 503 still carries the wrong time; only the request after the skew
  // refusal is signed with the corrected one.
  EXPECT_EQ(HeaderOf(s3_.transport.requests[1], "x-amz-date"), "20261215T160000Z");
  EXPECT_EQ(HeaderOf(s3_.transport.requests[2], "x-amz-date"), "20261215T130000Z");
  EXPECT_EQ(s3_.clock.offset(), -3 * 3600);
  // A later client of the run signs with the learnt offset from the start.
  body.clear();
  ASSERT_TRUE(Get(&body, &failure));
  EXPECT_EQ(HeaderOf(s3_.transport.requests[5], "x-amz-date"), "20261215T130000Z");
}

TEST_F(S3ClientTest, SkewIsCorrectedOnlyOncePerRequest) {
  // The clock is 1200 seconds ahead. The body has no ServerTime, so the Date header is what tells
  // the service's time.
  s3_.local_now = 1797339600 + 1200;
  const Answer skewed{403,
                      "403 Forbidden",
                      {{"Date", "Tue, 15 Dec 2026 13:00:00 GMT"}},
                      "<Error><Code>RequestTimeTooSkewed</Code><Message>m</Message></Error>"};
  s3_.transport.script = {skewed, skewed, skewed};
  std::string body;
  S3Failure failure;
  EXPECT_FALSE(Get(&body, &failure));
  // The original request and one corrected repeat. A second refusal for skew ends the request, or
  // a service that keeps refusing would be asked without end; the third answer stays unused.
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
  // A map makes lookups short, and a missing header reads as "", which fails the comparisons
  // below. Absence is checked with count(), because operator[] would insert the name.
  std::map<std::string, std::string> h(r.headers.begin(), r.headers.end());
  EXPECT_EQ(h["range"], "bytes=0-9");
  EXPECT_EQ(h["x-amz-content-sha256"], kEmptyPayloadSha256);
  EXPECT_EQ(h.count("x-amz-security-token"), 0u);
  // The names are in sorted order, and the trailing comma pins the end of the list, so an
  // additional signed header after x-amz-date would fail here.
  EXPECT_NE(h["Authorization"].find("SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"),
            std::string::npos);
}

}  // namespace

namespace {

// The region appears only inside the endpoint's host name, so a client that gets no region header
// has to take it out of "bucket.s3.<region>.amazonaws.com".
const char kRedirect[] =
    "<Error><Code>PermanentRedirect</Code><Message>Use the endpoint</Message>"
    "<Endpoint>bucket.s3.eu-west-1.amazonaws.com</Endpoint></Error>";
// This body names no region, which forces the client to ask with a HEAD of the bucket.
const char kIllegalLocation[] =
    "<Error><Code>IllegalLocationConstraintException</Code><Message>x</Message></Error>";

std::string SignedScope(const HttpRequest& r) {
  for (const auto& [n, v] : r.headers) {
    if (n != "Authorization") continue;
    // The first slash follows the access key id. From there, 1 slash + 8 date digits + 1 slash =
    // 10 characters lead to the region, which runs up to "/s3/": "AKID/20261215/us-east-1/s3/"
    // gives "us-east-1".
    const size_t slash = v.find('/');
    return v.substr(slash + 10, v.find("/s3/") - slash - 10);  // after "<id>/YYYYMMDD/"
  }
  return "";
}

// Each answer form that tells the bucket's region, and what the client sends
// next: the requests' methods, URLs and signing regions.
TEST_F(S3ClientTest, FollowsTheBucketsRegion) {
  // The HEAD's region header counts even on a 403. A region is followed once per request, and text
  // that is not a region name must never become part of a host, so "evil.example" is refused from
  // both the 301 and the HEAD.
  const struct {
    const char* name;
    std::vector<Answer> script;
    std::vector<std::string> sent;  // "METHOD url region"
    bool ok;
    std::string region_after;
  } cases[] = {
      {"301 with the header",
       {Answer{301, "", {{"x-amz-bucket-region", "eu-west-1"}}, kRedirect},
        Answer{200, "", {}, "data"}},
       {"GET https://bucket.s3.amazonaws.com/key us-east-1",
        "GET https://bucket.s3.eu-west-1.amazonaws.com/key eu-west-1"},
       true,
       "eu-west-1"},
      {"301, the endpoint in the body",
       {Answer{301, "", {}, kRedirect}, Answer{200, "", {}, "data"}},
       {"GET https://bucket.s3.amazonaws.com/key us-east-1",
        "GET https://bucket.s3.eu-west-1.amazonaws.com/key eu-west-1"},
       true,
       "eu-west-1"},
      {"400 malformed",
       {Answer{400,
               "",
               {},
               "<Error><Code>AuthorizationHeaderMalformed</Code><Message>m</Message>"
               "<Region>ap-northeast-1</Region></Error>"},
        Answer{200, "", {}, "data"}},
       {"GET https://bucket.s3.amazonaws.com/key us-east-1",
        "GET https://bucket.s3.ap-northeast-1.amazonaws.com/key ap-northeast-1"},
       true,
       "ap-northeast-1"},
      {"400 illegal location, then a HEAD of the bucket",
       {Answer{400, "", {}, kIllegalLocation},
        Answer{403, "", {{"x-amz-bucket-region", "ap-east-1"}}, ""}, Answer{200, "", {}, "d"}},
       {"GET https://bucket.s3.amazonaws.com/key us-east-1",
        "HEAD https://bucket.s3.amazonaws.com/ us-east-1",
        "GET https://bucket.s3.ap-east-1.amazonaws.com/key ap-east-1"},
       true,
       "ap-east-1"},
      {"a HEAD without the header",
       {Answer{400, "", {}, kIllegalLocation}, Answer{200, "", {}, ""}},
       {"GET https://bucket.s3.amazonaws.com/key us-east-1",
        "HEAD https://bucket.s3.amazonaws.com/ us-east-1"},
       false,
       "us-east-1"},
      {"a second redirect is not followed",
       {Answer{301, "", {{"x-amz-bucket-region", "eu-west-1"}}, kRedirect},
        Answer{301, "", {{"x-amz-bucket-region", "eu-central-1"}}, kRedirect}},
       {"GET https://bucket.s3.amazonaws.com/key us-east-1",
        "GET https://bucket.s3.eu-west-1.amazonaws.com/key eu-west-1"},
       false,
       "eu-west-1"},
      {"a region text that is no region name",
       {Answer{301, "", {{"x-amz-bucket-region", "evil.example"}}, "<Error/>"},
        Answer{200, "", {{"x-amz-bucket-region", "evil.example"}}, ""}},
       {"GET https://bucket.s3.amazonaws.com/key us-east-1",
        "HEAD https://bucket.s3.amazonaws.com/ us-east-1"},
       false,
       "us-east-1"},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case, since a region learnt in one would change the first URL of the
    // next.
    FakeS3 s3;
    s3.env = s3_.env;
    s3.transport.script = c.script;
    S3Client client(s3.services);
    HttpResponse response;
    S3Failure failure;
    const bool ok = client.Get(
        "bucket", "key", "", {}, &response, [](std::string_view) { return true; }, &failure);
    EXPECT_EQ(ok, c.ok) << c.name;
    std::vector<std::string> sent;
    for (const HttpRequest& r : s3.transport.requests) {
      sent.push_back(r.method + " " + r.url + " " + SignedScope(r));
    }
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(s3.location.Current().region, c.region_after) << c.name;
    // Following a region is not a backoff retry, so it must not wait.
    EXPECT_TRUE(s3.sleeps.empty()) << c.name;
  }
}

TEST_F(S3ClientTest, LaterRequestsGoToTheLearntRegion) {
  s3_.transport.script = {Answer{301, "", {{"x-amz-bucket-region", "eu-west-1"}}, kRedirect},
                          Answer{200, "", {}, "a"}, Answer{200, "", {}, "b"}};
  std::string body;
  S3Failure failure;
  ASSERT_TRUE(Get(&body, &failure));
  // The second Get uses a new client, yet its only request goes straight to the regional host,
  // because the region is kept in the shared location.
  ASSERT_TRUE(Get(&body, &failure));
  ASSERT_EQ(s3_.transport.requests.size(), 3u);
  EXPECT_EQ(s3_.transport.requests[2].url, "https://bucket.s3.eu-west-1.amazonaws.com/key");
}

TEST_F(S3ClientTest, AnUnfollowedRedirectNamesTheRegionSignedFor) {
  // Starts in a region other than the default, so the expected text shows that the message names
  // the region in use and not a fixed us-east-1.
  S3Target target;
  target.region = "eu-west-1";
  target.regional = true;
  s3_.location.Configure(target);
  // No region in the header or the body, so the client asks with a HEAD. When that tells nothing
  // either, the reported failure is still this 301 with its request id.
  s3_.transport.script = {Answer{301, "301 Moved Permanently", {{"x-amz-request-id", "R"}}, ""}};
  s3_.transport.script.push_back(Answer{200, "", {}, ""});  // the HEAD, telling nothing
  std::string body;
  S3Failure failure;
  EXPECT_FALSE(Get(&body, &failure));
  EXPECT_EQ(S3ErrorText(failure),
            "BucketRegionError: incorrect region, the bucket is not in 'eu-west-1' region\n"
            "\tstatus code: 301, request id: R");
}

}  // namespace
