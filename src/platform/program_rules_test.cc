/*
 * Checks the pure rules for cutting commands, quoting arguments and listing program paths, mostly
 * through tables of input and expected output. The path style is an argument, so Windows and POSIX
 * rows run side by side on either platform. No program is started and no folder is read.
 */
#include "platform/program_rules.h"

#include <gtest/gtest.h>

namespace {

using Texts = std::vector<std::string>;

// Empty pieces are kept on purpose: a trailing blank adds an empty last argument, and the empty
// command gives one empty piece rather than none.
TEST(SplitCommandTest, CutsAtEveryBlank) {
  const struct {
    std::string scmd;
    Texts want;
  } cases[] = {
      {"app -x", {"app", "-x"}},
      {"app  -x", {"app", "", "-x"}},
      {"app -x ", {"app", "-x", ""}},
      {" app", {"", "app"}},
      {"", {""}},
      {"app\t\"a b\"", {"app\t\"a", "b\""}},
      {"C:\\Program Files\\a.exe", {"C:\\Program", "Files\\a.exe"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommand(c.scmd), c.want) << c.scmd;
}

// "C:\dir\" stays as it is because nothing encloses it, while "C:\my dir\" gets its last backslash
// doubled before the closing quote. A backslash followed by neither a quote nor the closing quote
// is left single.
TEST(QuoteWindowsArgTest, Table) {
  const struct {
    std::string arg, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\"b", "a\\\"b"},
      {"a\\\"b", "a\\\\\\\"b"},
      {"a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},
      {"\"", "\\\""},
      {"a\\b c", "\"a\\b c\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.arg), c.want) << c.arg;
  EXPECT_EQ(WindowsCommandLine({"app.exe", "", "a b"}), "app.exe \"\" \"a b\"");
}

TEST(ExtensionListTest, FromPathext) {
  EXPECT_EQ(ExtensionList(""), (Texts{".com", ".exe", ".bat", ".cmd"}));
  // The empty item between the two ";" must be dropped, or it would turn into the bare extension
  // ".". The order of the value is kept, as it decides which file is tried first.
  EXPECT_EQ(ExtensionList(".EXE;;cmd;.Bat"), (Texts{".exe", ".cmd", ".bat"}));
}

TEST(SplitSearchPathTest, BothPlatforms) {
  // The quoted ";" does not cut. The empty item survives here; leaving it out is the task of
  // ProgramCandidates.
  EXPECT_EQ(SplitSearchPath("C:\\a;\"C:\\b;c\";;D:\\", PathStyle::kWindows),
            (Texts{"C:\\a", "C:\\b;c", "", "D:\\"}));
  EXPECT_EQ(SplitSearchPath("/usr/bin::/bin", PathStyle::kPosix), (Texts{"/usr/bin", "", "/bin"}));
}

// An extension is added even to a name that has one, hence "app.exe.exe" after "app.exe". "C:app"
// ignores the search path because of its colon, and the leading empty item of ":/bin" does not
// list "./app" twice.
TEST(ProgramCandidatesTest, Table) {
  const struct {
    std::string name, path, pathext;
    PathStyle style;
    Texts want;
  } cases[] = {
      {"app", "/usr/bin:/opt/x/", "", PathStyle::kPosix, {"./app", "/usr/bin/app", "/opt/x/app"}},
      {"app", ":/bin", "", PathStyle::kPosix, {"./app", "/bin/app"}},
      {"sub/app", "/bin", "", PathStyle::kPosix, {"sub/app"}},
      {"app.exe", "", "", PathStyle::kPosix, {"./app.exe"}},
      {"", "/bin", "", PathStyle::kPosix, {}},
      {"app",
       "C:\\bin",
       "",
       PathStyle::kWindows,
       {".\\app.com", ".\\app.exe", ".\\app.bat", ".\\app.cmd", "C:\\bin\\app.com",
        "C:\\bin\\app.exe", "C:\\bin\\app.bat", "C:\\bin\\app.cmd"}},
      {"app.exe", "", ".EXE", PathStyle::kWindows, {".\\app.exe", ".\\app.exe.exe"}},
      {"C:app", "C:\\bin", ".exe", PathStyle::kWindows, {"C:app.exe"}},
      {"tools/app.v2", "", ".exe", PathStyle::kWindows, {"tools/app.v2", "tools/app.v2.exe"}},
      {"my.dir\\app", "", ".exe", PathStyle::kWindows, {"my.dir\\app.exe"}},
      {"app",
       "\"C:\\a;b\\\";D:\\",
       ".exe",
       PathStyle::kWindows,
       {".\\app.exe", "C:\\a;b\\app.exe", "D:\\app.exe"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgramCandidates(c.name, c.path, c.pathext, c.style), c.want) << c.name;
  }
}

}  // namespace
