#include "launch/start_rules.h"

#include <gtest/gtest.h>

namespace {

struct WorkDirCase {
  std::string arg0;
  PathStyle style;
  bool stays;        // no "currentpath" line, no directory change
  std::string path;  // when it does not stay
};

TEST(StartRulesTest, WorkDirFromArgumentZero) {
  const PathStyle kWin = PathStyle::kWindows, kPosix = PathStyle::kPosix;
  const WorkDirCase cases[] = {
      {"C:\\app\\bin\\launcher.exe", kWin, false, "C:\\app"},
      {"C:\\app\\launcher.exe", kWin, false, "C:\\app"},
      {"C:\\bin\\app\\bin\\tools\\launcher.exe", kWin, false, "C:\\app\\tools"},
      {"bin\\launcher.exe", kWin, false, "bin"},
      {"C:\\launcher.exe", kWin, false, "C:"},
      {"launcher.exe", kWin, false, ""},
      {"C:/app/bin/launcher.exe", kWin, false, ""},
      {"C:\\Users\\u\\AppData\\Local\\Temp\\x\\launcher.exe", kWin, true, ""},
      {"C:\\tools\\Template.exe", kWin, true, ""},
      {"C:\\temp\\launcher.exe", kWin, false, "C:\\temp"},
      {"C:\\app\\Bin\\BIN\\launcher.exe", kWin, false, "C:\\app\\Bin\\BIN"},
      {"\\\\server\\share\\app\\bin\\launcher.exe", kWin, false, "\\\\server\\share\\app"},
      {"/opt/app/bin/launcher", kPosix, false, "/opt/app"},
      {"/opt/app/launcher", kPosix, false, "/opt/app"},
      {"/bin/opt/bin/app/launcher", kPosix, false, "/opt/app"},
      {"bin/launcher", kPosix, false, "bin"},
      {"./bin/launcher", kPosix, false, "."},
      {"launcher", kPosix, false, ""},
      {"/launcher", kPosix, false, ""},
      {"//opt//app/launcher", kPosix, false, "//opt//app"},
      {"opt\\app\\launcher", kPosix, false, ""},
      {"/tmp/Temp/launcher", kPosix, true, ""},
  };
  for (const WorkDirCase& c : cases) {
    EXPECT_EQ(StaysInInheritedDir(c.arg0), c.stays) << c.arg0;
    if (!c.stays) {
      EXPECT_EQ(WorkDirFromArgx(SplitArg0(c.arg0, c.style), c.style), c.path) << c.arg0;
    }
  }
}

TEST(StartRulesTest, SplitArg0KeepsEmptyElements) {
  EXPECT_EQ(SplitArg0("a\\\\b\\", PathStyle::kWindows),
            (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(SplitArg0("", PathStyle::kPosix), (std::vector<std::string>{""}));
}

TEST(StartRulesTest, ConfigFileName) {
  const struct {
    std::string program, arg1, want;
  } cases[] = {
      {"launcher.exe", "", "$launcher.ini"}, {"launcher", "", "$launcher.ini"},
      {"my.tool.exe", "", "$my.ini"},        {".hidden.exe", "", "$.ini"},
      {"launcher.exe", "prod", "$prod.ini"}, {"launcher", "a.b\\c", "$a.b\\c.ini"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigFileName(c.program, c.arg1), c.want) << c.program << " " << c.arg1;
  }
}

}  // namespace
