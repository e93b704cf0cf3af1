/*
 * Runs ReadLaunchSettings on INI texts held in a fake file system, so lookup of the file, parsing
 * and trimming are checked together without touching the disk.
 */
#include "config/launch_settings.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

// Values stand in backticks where blanks matter, since the parser itself trims plain ones.
// AWS_ACCESS_KEY_ID and CMD must keep those blanks; from PROXY to PUBKEY the outer ones go and
// inner ones stay, so "` pa ss `" becomes "pa ss".
TEST(ReadLaunchSettingsTest, ReadsTheFifteenKeysAndTrimsOnlyProxyAndServiceValues) {
  FakeFileSystem fs;
  fs.files["$app.ini"] =
      "[default]\n"
      "AWS_ACCESS_KEY_ID = `  id  `\n"
      "AWS_SECRET_ACCESS_KEY = sec\n"
      "BUCKET = bkt\n"
      "CMD = `app  -x `\n"
      "ZIP = app.zip\n"
      "UNZIP = data.zip\n"
      "WATCH = watch.txt\n"
      "OS = MAC\n"
      "HIS = his.json\n"
      "PROXY = ` proxy.local `\n"
      "PROXYPORT = `\t3128 `\n"
      "PROXYID = ` user`\n"
      "PROXYPASS = ` pa ss `\n"
      "REGION = ` eu-west-1 `\n"
      "ENDPOINT = ` https://objects.example:9443 `\n"
      "PUBKEY = ` RWQk1  RWQk2 `\n";
  LaunchSettings s;
  ASSERT_TRUE(ReadLaunchSettings(fs, "$app.ini", &s).ok());
  EXPECT_EQ(s.aws, "  id  ");
  EXPECT_EQ(s.sec, "sec");
  EXPECT_EQ(s.bucket, "bkt");
  EXPECT_EQ(s.cmd, "app  -x ");
  EXPECT_EQ(s.zip, "app.zip");
  EXPECT_EQ(s.unzip, "data.zip");
  EXPECT_EQ(s.watch, "watch.txt");
  EXPECT_EQ(s.appos, "MAC");
  EXPECT_EQ(s.his, "his.json");
  EXPECT_EQ(s.proxy, "proxy.local");
  EXPECT_EQ(s.proxyport, "3128");
  EXPECT_EQ(s.proxyid, "user");
  EXPECT_EQ(s.proxypass, "pa ss");
  EXPECT_EQ(s.region, "eu-west-1");
  EXPECT_EQ(s.endpoint, "https://objects.example:9443");
  EXPECT_EQ(s.pubkey, "RWQk1  RWQk2");
}

TEST(ReadLaunchSettingsTest, WithoutDefaultSectionEverythingIsEmpty) {
  FakeFileSystem fs;
  // Neither key counts: BUCKET stands before the first header and so belongs to "DEFAULT", and
  // "[DEFAULT]" differs from "default" in case.
  fs.files["$app.ini"] = "BUCKET = b\n[DEFAULT]\nCMD = x\n";
  LaunchSettings s;
  // Shows that old contents are cleared even when the section is missing.
  s.bucket = "stale";
  ASSERT_TRUE(ReadLaunchSettings(fs, "$app.ini", &s).ok());
  EXPECT_EQ(s.bucket, "");
  EXPECT_EQ(s.cmd, "");
}

TEST(ReadLaunchSettingsTest, FailsWhenTheFileIsMissingOrBroken) {
  FakeFileSystem fs;
  fs.files["$bad.ini"] = "[default]\nBUCKET\n";
  LaunchSettings s;
  EXPECT_FALSE(ReadLaunchSettings(fs, "$missing.ini", &s).ok());
  EXPECT_FALSE(ReadLaunchSettings(fs, "$bad.ini", &s).ok());
}
