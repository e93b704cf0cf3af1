#include "s3/sigv4.h"

#include <gtest/gtest.h>

namespace {

const AwsCredentials kExampleCredentials{"AKIAIOSFODNN7EXAMPLE",
                                         "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};

std::string Authorization(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "Authorization") return value;
  }
  return "";
}

// The signatures that AWS publishes for its S3 Signature Version 4 examples.
TEST(SignRequestTest, PublishedExamples) {
  const struct {
    const char* name;
    SigningRequest request;
    std::string want;
  } cases[] = {
      {"GET object with a range",
       {"GET", "examplebucket.s3.amazonaws.com", "/test.txt", "", {{"range", "bytes=0-9"}}},
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
       "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
       "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"GET bucket listing",
       {"GET", "examplebucket.s3.amazonaws.com", "/", "max-keys=2&prefix=J", {}},
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
       "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"GET bucket lifecycle",
       {"GET", "examplebucket.s3.amazonaws.com", "/", "lifecycle=", {}},
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
       "Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Authorization(SignRequest(c.request, kExampleCredentials, "20130524T000000Z")),
              c.want)
        << c.name;
  }
}

TEST(SignRequestTest, SessionTokenIsSentAndSigned) {
  AwsCredentials credentials = kExampleCredentials;
  credentials.session_token = "TOKEN";
  const HeaderList headers =
      SignRequest({"GET", "h", "/", "", {}}, credentials, "20130524T000000Z");
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      std::pair<std::string, std::string>("x-amz-security-token", "TOKEN")),
            headers.end());
  EXPECT_NE(Authorization(headers).find("x-amz-date;x-amz-security-token,"), std::string::npos);
}

TEST(UriEncodeTest, Table) {
  EXPECT_EQ(UriEncode("a-b._~Z9 /+%\xe3\x81\x82"), "a-b._~Z9%20%2F%2B%25%E3%81%82");
  EXPECT_EQ(UriEncode("dir/a b.txt", "/"), "dir/a%20b.txt");
}

}  // namespace
