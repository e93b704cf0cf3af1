/*
 * Works on the text of paths alone: CleanPath splits a path into elements, resolves "." and ".."
 * on a stack and joins the rest, and LiesOutside then needs to look only at the start of the
 * cleaned form.
 */
#include "base/path.h"

#include <vector>

namespace {

bool IsSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

}  // namespace

std::string CleanPath(std::string_view path, PathStyle style) {
  const bool rooted = !path.empty() && IsSeparator(path[0], style);
  std::vector<std::string_view> elements;
  size_t start = 0;
  // Goes one step past the end so that the last element is closed like the others.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !IsSeparator(path[i], style)) continue;
    const std::string_view e = path.substr(start, i - start);
    start = i + 1;
    if (e.empty() || e == ".") continue;
    // A ".." that was kept is not removed by the next one: "../.." stays whole.
    if (e == ".." && !elements.empty() && elements.back() != "..") {
      elements.pop_back();
    } else if (e == ".." && rooted) {
      continue;
    } else {
      elements.push_back(e);
    }
  }
  const char sep = PathSeparator(style);
  std::string out = rooted ? std::string(1, sep) : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += sep;
    out += elements[i];
  }
  return out.empty() ? "." : out;
}

bool LiesOutside(std::string_view path) {
  const std::string clean = CleanPath(path, PathStyle::kWindows);
  // CleanPath returns at least ".", so clean[0] exists. A share prefix has shrunk to one leading
  // separator by now.
  if (clean[0] == '\\') return true;
  if (clean.size() >= 2 && clean[1] == ':' &&
      ((clean[0] >= 'A' && clean[0] <= 'Z') || (clean[0] >= 'a' && clean[0] <= 'z'))) {
    return true;
  }
  return clean == ".." || clean.starts_with("..\\");
}

std::string FolderPart(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? "" : std::string(path.substr(0, sep + 1));
}
