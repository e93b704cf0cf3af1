// Rules of the launcher's replacement files, shared by both platforms as
// plain functions: their names (".launcher-<pid>-<n>.part" in the target's
// folder), and what Windows' ReplaceFileW leaves when it fails.
#ifndef LAUNCHER_PLATFORM_REPLACEMENT_NAMES_H_
#define LAUNCHER_PLATFORM_REPLACEMENT_NAMES_H_

#include <cstdint>
#include <string>
#include <string_view>

inline std::string ReplacementName(long pid, unsigned n) {
  return ".launcher-" + std::to_string(pid) + "-" + std::to_string(n) + ".part";
}

// Whether `name` (a folder entry, no path) has the form ReplacementName
// makes; when so, `*pid` is the process that made it.
inline bool ReplacementOwner(std::string_view name, long* pid) {
  constexpr std::string_view kPrefix = ".launcher-", kSuffix = ".part";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size() || dash > 10) {
    return false;
  }
  int64_t owner = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i == dash) continue;
    if (name[i] < '0' || name[i] > '9') return false;
    if (i < dash) owner = owner * 10 + (name[i] - '0');
  }
  *pid = static_cast<long>(owner);
  return owner <= 0xFFFFFFFF;
}

inline bool IsReplacementName(std::string_view name) {
  long pid;
  return ReplacementOwner(name, &pid);
}

// Win32 error codes of ReplaceFileW's own failures.
inline constexpr unsigned long kUnableToRemoveReplaced = 1175;
inline constexpr unsigned long kUnableToMoveReplacement = 1176;
inline constexpr unsigned long kUnableToMoveReplacement2 = 1177;

enum class AfterReplaceFailure {
  // The target is gone, or moved away under another name, and the new file
  // kept its own name: only moving the new file to the target's name is
  // left (anything else would lose the target).
  kMoveIntoPlace,
  // Both files are as they were (the target is in use, say): move the
  // target aside, then the new file into its place.
  kMoveAside,
};

// What a replacement does after ReplaceFileW (without a backup name) failed
// with `error`, as its documentation describes each outcome.
inline AfterReplaceFailure AfterReplaceFileFailure(unsigned long error) {
  return error == kUnableToMoveReplacement || error == kUnableToMoveReplacement2
             ? AfterReplaceFailure::kMoveIntoPlace
             : AfterReplaceFailure::kMoveAside;
}

#endif  // LAUNCHER_PLATFORM_REPLACEMENT_NAMES_H_
