/*
 * Applies the Windows rules for file names to plain strings, without asking the system. Both path
 * checks cut the path with Elements and drop trailing dots and blanks with TrimEnd; the long-path
 * form works on the absolute path as a whole.
 */
#include "base/windows_names.h"

#include <vector>

#include "base/text.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string_view TrimEnd(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> elements;
  size_t start = 0;
  // Runs one past the end, so the last element is stored too; an empty path gives one empty
  // element.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !IsSeparator(path[i])) continue;
    elements.push_back(path.substr(start, i - start));
    start = i + 1;
  }
  return elements;
}

// The device an element names, or "" when it names none. Windows reads the
// part before the first dot, without trailing blanks.
std::string DeviceNamed(std::string_view element) {
  std::string_view stem = TrimEnd(element, ". ");
  // Blanks before the dot go as well: "Con .ini" has the stem "Con ", which becomes "Con".
  stem = TrimEnd(stem.substr(0, stem.find('.')), " ");
  const std::string lower = AsciiLower(stem);
  static const char* const kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const char* device : kDevices) {
    if (lower == device) return std::string(stem);
  }
  if (lower.size() < 4 || (lower.substr(0, 3) != "com" && lower.substr(0, 3) != "lpt")) return "";
  const std::string_view number = std::string_view(lower).substr(3);
  const bool digit = number.size() == 1 && number[0] >= '0' && number[0] <= '9';
  // Superscript 1, 2 and 3 as two UTF-8 bytes each, which AsciiLower leaves alone.
  const bool superscript = number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
  return digit || superscript ? std::string(stem) : "";
}

}  // namespace

std::string WindowsNameProblem(std::string_view path) {
  if (path.find(':') != std::string_view::npos) {
    return "the name holds \":\", which Windows reads as a drive or a stream";
  }
  for (std::string_view element : Elements(path)) {
    const std::string device = DeviceNamed(element);
    if (!device.empty()) return device + " is a device name on Windows";
  }
  return "";
}

std::string WindowsSameFileKey(std::string_view path,
                               const std::function<std::string(std::string_view)>& upcase) {
  std::string key;
  bool first = true;
  for (std::string_view element : Elements(path)) {
    // One fixed separator makes "a/b" equal "a\b", while "a\b" and "ab" stay apart.
    if (!first) key += '\\';
    first = false;
    key += TrimEnd(element, ". ");
  }
  return upcase(key);
}

std::wstring ExtendedLengthForm(const std::wstring& full) {
  // The two special prefixes also begin with "\\", so they must be ruled out before the network
  // test below.
  if (full.size() < kExtendedLengthFrom || full.starts_with(L"\\\\?\\")) return full;
  if (full.starts_with(L"\\\\.\\")) return full;  // a device path takes no prefix
  // The two leading backslashes give way to the prefix: "\\server\share" becomes
  // "\\?\UNC\server\share".
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}
