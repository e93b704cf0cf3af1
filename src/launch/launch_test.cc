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

}  // namespace
