/*
 * Runs the credential chain against a fake environment, file system and scripted transport. Each
 * test sets up the sources it needs, calls Lookup and checks the credentials, and where the
 * metadata service matters also the requests the transport recorded. The sources live in the
 * fixture's FakeS3, so one test can change them between two lookups.
 */
#include "s3/credentials.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace {

using Answer = ScriptedTransport::Answer;

class CredentialChainTest : public testing::Test {
 protected:
  // Builds a new chain for each call, so nothing cached by an earlier Lookup hides a change to the
  // environment.
  Status Lookup(AwsCredentials* c) {
    CredentialChain chain(CredentialSources{s3_.services.env, &s3_.fs, &s3_.transport});
    return chain.Get(c);
  }

  FakeS3 s3_;
};

TEST_F(CredentialChainTest, EnvironmentWithFallbackNames) {
  s3_.env = {{"AWS_ACCESS_KEY", "A2"}, {"AWS_SECRET_KEY", "S2"}, {"AWS_SESSION_TOKEN", "T"}};
  AwsCredentials c;
  ASSERT_TRUE(Lookup(&c).ok());
  EXPECT_EQ(c.access_key_id, "A2");
  EXPECT_EQ(c.secret_access_key, "S2");
  EXPECT_EQ(c.session_token, "T");
}

TEST_F(CredentialChainTest, SharedFileWhenTheEnvironmentIsEmpty) {
  // Variables set to "" must count as unset; otherwise the lookup would stop at the environment.
  s3_.env = {{"AWS_ACCESS_KEY_ID", ""},
             {"AWS_SECRET_ACCESS_KEY", ""},
             {"HOME", "/home/u"},
             {"AWS_PROFILE", "ci"}};
  // Both profiles are complete, so getting C and not D shows that AWS_PROFILE chose the section.
  // The secret's "/" and "+" must come through unchanged.
  s3_.fs.files["/home/u/.aws/credentials"] =
      "[default]\naws_access_key_id = D\naws_secret_access_key = DS\n"
      "[ci]\naws_access_key_id = C\naws_secret_access_key = CS/+x\n";
  AwsCredentials c;
  ASSERT_TRUE(Lookup(&c).ok());
  EXPECT_EQ(c.access_key_id, "C");
  EXPECT_EQ(c.secret_access_key, "CS/+x");
}

TEST_F(CredentialChainTest, SharedFileFromItsVariableOrUserProfile) {
  s3_.fs.files["/elsewhere"] = "[default]\naws_access_key_id=E\naws_secret_access_key=ES\n";
  // The path mixes separators because the lookup appends "/.aws/credentials" to the profile
  // directory as it stands.
  s3_.fs.files["C:\\Users\\u/.aws/credentials"] =
      "[default]\naws_access_key_id=W\naws_secret_access_key=WS\n";
  AwsCredentials c;
  // With HOME set as well, the file named by the variable must still win.
  s3_.env = {{"AWS_SHARED_CREDENTIALS_FILE", "/elsewhere"}, {"HOME", "/home/u"}};
  ASSERT_TRUE(Lookup(&c).ok());
  EXPECT_EQ(c.access_key_id, "E");
  s3_.env = {{"USERPROFILE", "C:\\Users\\u"}};
  ASSERT_TRUE(Lookup(&c).ok());
  EXPECT_EQ(c.access_key_id, "W");
}

TEST_F(CredentialChainTest, InstanceMetadataWithTokenFlow) {
  // The trailing slash must be dropped, or the URLs checked below would hold "//latest".
  s3_.env = {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9/"}};
  // Answers in the order the chain asks: token, role name, credential document. The role ends in a
  // newline and the secret holds an escaped slash, to exercise the trimming and the unescaping.
  s3_.transport.script = {
      Answer{200, "", {}, "TOKEN"}, Answer{200, "", {}, "role-1\n"},
      Answer{200,
             "",
             {},
             "{\"Code\":\"Success\",\"AccessKeyId\":\"IA\",\"SecretAccessKey\":\"IS\\/x\","
             "\"Token\":\"IT\",\"Expiration\":\"2030-01-01T00:00:00Z\"}"}};
  AwsCredentials c;
  ASSERT_TRUE(Lookup(&c).ok());
  EXPECT_EQ(c.access_key_id, "IA");
  EXPECT_EQ(c.secret_access_key, "IS/x");
  EXPECT_EQ(c.session_token, "IT");
  const auto& r = s3_.transport.requests;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].method, "PUT");
  EXPECT_EQ(r[0].url, "http://127.0.0.1:9/latest/api/token");
  EXPECT_EQ(r[2].url, "http://127.0.0.1:9/latest/meta-data/iam/security-credentials/role-1");
  EXPECT_FALSE(r[2].use_proxy);
  EXPECT_GT(r[2].total_timeout_ms, 0);
  // The token from the first answer must come back as the only header of the last request.
  EXPECT_EQ(r[2].headers, (HttpHeaders{{"X-aws-ec2-metadata-token", "TOKEN"}}));
}

TEST_F(CredentialChainTest, NothingFound) {
  // Upper case on purpose: the value is compared without regard to case. No request may be sent at
  // all.
  s3_.env = {{"AWS_EC2_METADATA_DISABLED", "TRUE"}};
  AwsCredentials c;
  EXPECT_EQ(Lookup(&c).message(), "NoCredentialProviders: no valid providers in chain");
  EXPECT_TRUE(s3_.transport.requests.empty());
  s3_.env.clear();  // the metadata service is asked, and does not answer
  EXPECT_FALSE(Lookup(&c).ok());
  // Only the token PUT goes out; once it fails, the role is not asked for.
  EXPECT_EQ(s3_.transport.requests.size(), 1u);
}

}  // namespace
