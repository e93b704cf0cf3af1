#include "launch/launch.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/fakes.h"

namespace {

class LaunchTest : public testing::Test {
 protected:
  Status Run(const std::vector<std::string>& args, PathStyle style = PathStyle::kPosix) {
    out_.str("");
    return RunLaunch(args, LaunchContext{&fs_, &process_, &out_, style, &s3_.services});
  }

  FakeFileSystem fs_;
  RecordingProcess process_;
  std::ostringstream out_;
  FakeS3 s3_;  // answers nothing: every bucket lists as empty
};

TEST_F(LaunchTest, MissingConfigurationEndsTheRun) {
  const Status status = Run({"/opt/app/bin/launcher"});
  EXPECT_EQ(status.message(), "$launcher.iniが読めません");
  EXPECT_EQ(out_.str(), "args [/opt/app/bin/launcher]\ncurrentpath /opt/app\n");
  EXPECT_EQ(process_.dirs_entered, std::vector<std::string>{"/opt/app"});
  EXPECT_TRUE(process_.env.empty());
}

TEST_F(LaunchTest, EmptyBucketEndsAtTheArchiveCheck) {
  fs_.files["$prod.ini"] = "[default]\nBUCKET = b\nZIP = app.zip\nCMD = app\n";
  const Status status = Run({"C:\\app\\bin\\launcher.exe", "prod", "x"}, PathStyle::kWindows);
  EXPECT_EQ(status.message(), "app.zipがBucketに見つかりません");
  // No credentials anywhere: the listing was never sent, and the detail says so.
  EXPECT_EQ(status.detail().rfind("the bucket listing failed: ", 0), 0u) << status.detail();
  EXPECT_EQ(out_.str(),
            "args [C:\\app\\bin\\launcher.exe prod x]\n"
            "currentpath C:\\app\n"
            "bucket b\n"
            "skey app.zip\n");
  EXPECT_TRUE(process_.runs.empty());
}

// PUBKEY is checked before any request; signing needs the history, beside
// which the installed release is kept. A refusal on a first install ends
// the run, saying why.
TEST_F(LaunchTest, SigningKeysAreCheckedFirst) {
  const std::string key = "RWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const struct {
    const char* name;
    std::string settings;
    std::string panic;
    std::string detail;
  } cases[] = {
      {"no history", "PUBKEY = " + key + "\n",
       "PUBKEY needs HIS: the installed release is kept beside it", ""},
      {"not a key", "HIS = his.json\nPUBKEY = RWQ-not-a-key\n",
       "PUBKEY: \"RWQ-not-a-key\" is not a signify public key", ""},
      {"a first install, refused", "HIS = his.json\nPUBKEY = " + key + "\n", "release refused",
       "release.sig cannot be fetched: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.files["$launcher.ini"] = "[default]\nBUCKET = b\nZIP = app.zip\nCMD = app\n" + c.settings;
    const Status status = Run({"launcher"});
    EXPECT_EQ(status.message(), c.panic);
    EXPECT_EQ(status.detail().substr(0, c.detail.size()), c.detail);
    EXPECT_TRUE(process_.runs.empty());
  }
}

TEST_F(LaunchTest, TempFolderKeepsTheInheritedDirectory) {
  fs_.files["$launcher.ini"] = "[default]\n";
  const Status status = Run({"/tmp/Temp/launcher"});
  EXPECT_EQ(status.message(), "がBucketに見つかりません");
  EXPECT_EQ(out_.str(), "args [/tmp/Temp/launcher]\nbucket \nskey \n");
  EXPECT_TRUE(process_.dirs_entered.empty());
}

TEST_F(LaunchTest, BareNamePrintsEmptyCurrentPath) {
  Run({"launcher"});
  EXPECT_EQ(out_.str(), "args [launcher]\ncurrentpath \n");
  EXPECT_TRUE(process_.dirs_entered.empty());
}

TEST_F(LaunchTest, ProxyAndCredentialVariables) {
  const struct {
    const char* name;
    std::string settings;
    std::string proxy_line;  // empty: none printed
    const char* http_proxy;  // null: not set
  } cases[] = {
      {"host and port", "PROXY = p.local\nPROXYPORT = 3128\n", "Proxy :http://p.local:3128\n",
       "http://p.local:3128"},
      {"user and password", "PROXY = p\nPROXYPORT = 1\nPROXYID = u\nPROXYPASS = s3cret\n",
       "Proxy :http://u@p:1\n", "http://u:s3cret@p:1"},
      {"user without password", "PROXY = p\nPROXYPORT = 1\nPROXYID = u\n", "Proxy :http://u@p:1\n",
       "http://u:@p:1"},
      {"password without user", "PROXY = p\nPROXYPASS = x\n", "Proxy :http://p:\n", "http://p:"},
      {"trimmed values", "PROXY = ` p `\nPROXYPORT = ` 8 `\n", "Proxy :http://p:8\n", "http://p:8"},
      {"user without proxy", "PROXYID = u\nPROXYPORT = 1\n", "", nullptr},
      {"user and password in the address", "PROXY = u:s3cret@p\nPROXYPORT = 1\n",
       "Proxy :http://u@p:1\n", "http://u:s3cret@p:1"},
      {"password with @ in the address", "PROXY = u:a@b@p\nPROXYPORT = 1\n",
       "Proxy :http://u@p:1\n", "http://u:a@b@p:1"},
  };
  for (const auto& c : cases) {
    process_ = RecordingProcess();
    process_.env["AWS_ACCESS_KEY_ID"] = "inherited";
    fs_.files["$launcher.ini"] = "[default]\nBUCKET = b\n" + c.settings;
    Run({"launcher"});
    EXPECT_EQ(out_.str(), "args [launcher]\ncurrentpath \nbucket b\n" + c.proxy_line + "skey \n")
        << c.name;
    EXPECT_EQ(process_.env.count("HTTP_PROXY"), c.http_proxy ? 1u : 0u) << c.name;
    if (c.http_proxy) {
      EXPECT_EQ(process_.env["HTTP_PROXY"], c.http_proxy) << c.name;
    }
    EXPECT_EQ(process_.env["AWS_ACCESS_KEY_ID"], "") << c.name;
    EXPECT_EQ(process_.env.count("AWS_SECRET_ACCESS_KEY"), 1u) << c.name;
  }
}

TEST_F(LaunchTest, CredentialsComeFromTheConfiguration) {
  fs_.files["$launcher.ini"] =
      "[default]\nAWS_ACCESS_KEY_ID = AKID\nAWS_SECRET_ACCESS_KEY = SECRET\n";
  Run({"launcher"});
  EXPECT_EQ(process_.env["AWS_ACCESS_KEY_ID"], "AKID");
  EXPECT_EQ(process_.env["AWS_SECRET_ACCESS_KEY"], "SECRET");
  EXPECT_EQ(out_.str().find("SECRET"), std::string::npos);
}

TEST_F(LaunchTest, WhereTheRequestsGo) {
  const std::string remembered = R"({"bucket":"b","endpoint":"","region":"eu-north-1"})";
  const struct {
    const char* name;
    std::string settings;
    std::string region_file;  // his.json.region
    std::string panic;        // empty: the run goes on to the listing
    S3Target target;
  } cases[] = {
      {"S3's global endpoint", "", "", "", S3Target{}},
      {"REGION", "REGION = eu-west-1\n", "", "", S3Target{"eu-west-1", true, ""}},
      {"a remembered region", "", remembered, "", S3Target{"eu-north-1", true, ""}},
      {"REGION wins over the remembered one", "REGION = eu-west-1\n", remembered, "",
       S3Target{"eu-west-1", true, ""}},
      {"ENDPOINT", "ENDPOINT = https://objects.example:9443/\n", remembered, "",
       S3Target{"us-east-1", false, "objects.example:9443"}},
      {"ENDPOINT and REGION", "ENDPOINT = https://objects.example\nREGION = zone-a\n", "", "",
       S3Target{"zone-a", false, "objects.example"}},
      {"ENDPOINT over plain HTTP", "ENDPOINT = http://objects.example\n", "",
       "ENDPOINT is not an https://host[:port] address: it does not begin with https://",
       S3Target{}},
      {"ENDPOINT with a password", "ENDPOINT = https://u:s3cret@objects.example\n", "",
       "ENDPOINT is not an https://host[:port] address: it holds a user part", S3Target{}},
      {"REGION that is no region", "REGION = eu-west-1.evil.example\n", "",
       "REGION is not a region name (lower-case letters, digits and \"-\")", S3Target{}},
  };
  for (const auto& c : cases) {
    fs_.files.clear();
    s3_.location.Configure(S3Target{});
    fs_.files["$launcher.ini"] = "[default]\nBUCKET = b\nHIS = his.json\n" + c.settings;
    if (!c.region_file.empty()) fs_.files["his.json.region"] = c.region_file;
    const Status status = Run({"launcher"});
    if (!c.panic.empty()) {
      EXPECT_EQ(status.message(), c.panic) << c.name;
      EXPECT_EQ(out_.str(), "args [launcher]\ncurrentpath \nbucket b\n") << c.name;
      continue;
    }
    EXPECT_EQ(s3_.location.Current(), c.target) << c.name;
  }
}

TEST_F(LaunchTest, ALearntRegionIsRememberedForTheNextRun) {
  using Answer = ScriptedTransport::Answer;
  fs_.files["$launcher.ini"] = "[default]\nBUCKET = b-1\nHIS = his.json\nZIP = app.zip\n";
  s3_.env["AWS_ACCESS_KEY_ID"] = "AKID";  // the fake's environment is its own
  s3_.env["AWS_SECRET_ACCESS_KEY"] = "SECRET";
  s3_.transport.script = {Answer{301, "", {{"x-amz-bucket-region", "eu-west-1"}}, "<Error/>"},
                          Answer{200, "", {}, "<ListBucketResult></ListBucketResult>"},
                          Answer{200, "", {}, "<ListBucketResult></ListBucketResult>"}};
  Run({"launcher"});
  ASSERT_EQ(s3_.transport.requests.size(), 2u);
  EXPECT_EQ(fs_.files["his.json.region"],
            "{\"bucket\":\"b-1\",\"endpoint\":\"\",\"region\":\"eu-west-1\"}\n");

  // The next run goes there at once.
  s3_.location.Configure(S3Target{});
  s3_.transport.requests.clear();
  Run({"launcher"});
  ASSERT_EQ(s3_.transport.requests.size(), 1u);
  EXPECT_EQ(s3_.transport.requests[0].url, "https://b-1.s3.eu-west-1.amazonaws.com/");
}

}  // namespace
