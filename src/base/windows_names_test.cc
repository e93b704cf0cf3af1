/*
 * Checks the Windows name rules on whatever system runs the tests, since the functions under test
 * work on strings alone. The tables set names that must be caught beside near misses that must
 * pass, and paths just below the length limit beside paths at it.
 */
#include "base/windows_names.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace {

// "console.txt", "icon", "COM10" and "LPT" only resemble device names and must pass. In the other
// rows the message repeats the element's own spelling without its extension, so "conout$.log"
// reports "conout$".
TEST(WindowsNameProblemTest, Table) {
  const struct {
    const char* path;
    const char* problem;  // "" when Windows takes the name
  } cases[] = {
      {"a.txt", ""},
      {"conf/app.ini", ""},
      {"conf\\app.ini", ""},
      {"console.txt", ""},
      {"icon", ""},
      {"COM10", ""},
      {"LPT", ""},
      {"nul/x", "nul is a device name on Windows"},
      {"CON", "CON is a device name on Windows"},
      {"NUL", "NUL is a device name on Windows"},
      {"AUX", "AUX is a device name on Windows"},
      {"PRN", "PRN is a device name on Windows"},
      {"COM1", "COM1 is a device name on Windows"},
      {"LPT1", "LPT1 is a device name on Windows"},
      {"com0", "com0 is a device name on Windows"},
      {"Lpt\xC2\xB9", "Lpt\xC2\xB9 is a device name on Windows"},
      {"CONIN$", "CONIN$ is a device name on Windows"},
      {"conout$.log", "conout$ is a device name on Windows"},
      {"nul.txt", "nul is a device name on Windows"},
      {"nul.tar.gz", "nul is a device name on Windows"},
      {"sub/CON.ini", "CON is a device name on Windows"},
      {"sub\\aux\\x.txt", "aux is a device name on Windows"},
      {"Con .ini", "Con is a device name on Windows"},
      {"con.", "con is a device name on Windows"},
      {"con ", "con is a device name on Windows"},
      {"1:/x", "the name holds \":\", which Windows reads as a drive or a stream"},
      {"1:x", "the name holds \":\", which Windows reads as a drive or a stream"},
      {"a.txt:s", "the name holds \":\", which Windows reads as a drive or a stream"},
      {"a.txt::$DATA", "the name holds \":\", which Windows reads as a drive or a stream"},
      {"dir/b:c/d", "the name holds \":\", which Windows reads as a drive or a stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsNameProblem(c.path), c.problem) << c.path;
}

TEST(WindowsSameFileKeyTest, SpellingsOfOneFile) {
  // Lower-casing serves here in place of the system's table: the keys are only compared with each
  // other, so either direction of folding gives the same answer.
  const auto upcase = [](std::string_view s) { return AsciiLower(s); };
  const struct {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"lib\\Core.dll", "lib\\core.dll", true},
      {"core.dll", "core.dll.", true},
      {"core.dll", "core.dll ", true},
      {"core.dll", "core.dll. .", true},
      {"LIB/core.dll", "lib\\CORE.DLL", true},
      {"lib. \\a", "lib\\a", true},
      {"core.dll", "core.dl", false},
      {"a\\b", "ab", false},
      {".hidden", "hidden", false},
  };
  // Compares the two keys and not their text, so a row says only whether both spellings reach one
  // file. A leading dot counts, which keeps ".hidden" and "hidden" apart.
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsSameFileKey(c.a, upcase) == WindowsSameFileKey(c.b, upcase), c.same)
        << c.a << " | " << c.b;
  }
}

TEST(ExtendedLengthFormTest, Table) {
  // The lengths are 153 for `folder`, 153 + 1 + 200 = 354 for `deep` and 15 + 240 = 255 for
  // `share`. The limit is 248, so only `folder` stays as it is. The rows with 245 and 244 letters
  // after "C:\" come to 248 and 247, one on each side.
  const std::wstring folder = L"C:\\" + std::wstring(150, L'd');
  const std::wstring deep = folder + L"\\" + std::wstring(200, L'e');
  const std::wstring share = L"\\\\server\\share\\" + std::wstring(240, L's');
  const struct {
    std::wstring full, want;
  } cases[] = {
      {L"C:\\app\\conf\\app.ini", L"C:\\app\\conf\\app.ini"},
      {folder, folder},
      {deep, L"\\\\?\\" + deep},
      {std::wstring(L"C:\\") + std::wstring(245, L'x'), L"\\\\?\\C:\\" + std::wstring(245, L'x')},
      {std::wstring(L"C:\\") + std::wstring(244, L'x'), L"C:\\" + std::wstring(244, L'x')},
      {share, L"\\\\?\\UNC\\server\\share\\" + std::wstring(240, L's')},
      {L"\\\\?\\" + deep, L"\\\\?\\" + deep},
  };
  for (const auto& c : cases) {
    // A failure prints the length of the path, which differs from row to row and so names the row.
    EXPECT_TRUE(ExtendedLengthForm(c.full) == c.want) << c.full.size();
  }
}

}  // namespace
