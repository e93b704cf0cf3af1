// Names of the launcher's replacement files: ".launcher-<pid>-<n>.part" in
// the target's folder. Plain functions, shared by both platforms.
#ifndef LAUNCHER_PLATFORM_REPLACEMENT_NAMES_H_
#define LAUNCHER_PLATFORM_REPLACEMENT_NAMES_H_

#include <string>
#include <string_view>

inline std::string ReplacementName(long pid, unsigned n) {
  return ".launcher-" + std::to_string(pid) + "-" + std::to_string(n) + ".part";
}

// Whether `name` (a folder entry, no path) has the form ReplacementName makes.
inline bool IsReplacementName(std::string_view name) {
  constexpr std::string_view kPrefix = ".launcher-", kSuffix = ".part";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i != dash && (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

#endif  // LAUNCHER_PLATFORM_REPLACEMENT_NAMES_H_
