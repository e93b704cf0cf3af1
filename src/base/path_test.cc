/*
 * Checks path cleaning in both styles, and the outside-the-folder rule, against tables of inputs
 * and wanted results.
 */
#include "base/path.h"

#include <gtest/gtest.h>

TEST(CleanPathTest, Table) {
  // Only the first character makes a path rooted, so ".\/etc/x" cleans to the relative "etc\x". In
  // POSIX style a backslash is an ordinary character: "a\b" is one element, which the ".." after
  // it removes whole.
  const struct {
    std::string in;
    PathStyle style;
    std::string want;
  } cases[] = {
      {".\\bin/app.exe", PathStyle::kWindows, "bin\\app.exe"},
      {".\\bin/", PathStyle::kWindows, "bin"},
      {".\\./a//b.txt", PathStyle::kWindows, "a\\b.txt"},
      {".\\a/../b.txt", PathStyle::kWindows, "b.txt"},
      {".\\/etc/x", PathStyle::kWindows, "etc\\x"},
      {".\\../x", PathStyle::kWindows, "..\\x"},
      {".\\C:/x", PathStyle::kWindows, "C:\\x"},
      {"\\..\\x", PathStyle::kWindows, "\\x"},
      {"a/../..", PathStyle::kWindows, ".."},
      {"", PathStyle::kWindows, "."},
      {"a/./b/", PathStyle::kPosix, "a/b"},
      {"a\\b/../c", PathStyle::kPosix, "c"},
      {"a\\..\\x", PathStyle::kPosix, "a\\..\\x"},
      {"/../x", PathStyle::kPosix, "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in, c.style), c.want) << c.in;
}

TEST(LiesOutsideTest, Table) {
  // A drive needs a letter, so "1:x" stays inside, while "C:x" is outside even without a
  // separator. "a/../x" never climbs above its start; "a/../../x" does, by one level.
  const struct {
    std::string path;
    bool outside;
  } cases[] = {
      {"x", false},
      {"a/../x", false},
      {"conf/app.ini", false},
      {"conf\\app.ini", false},
      {"../x", true},
      {"..\\x", true},
      {"/x", true},
      {"\\x", true},
      {"C:/x", true},
      {"C:x", true},
      {"c:\\x", true},
      {"a/../../x", true},
      {"\\\\srv\\s\\x", true},
      {"//srv/s/x", true},
      {"..", true},
      {"1:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LiesOutside(c.path), c.outside) << c.path;
}
