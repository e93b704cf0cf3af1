// Rules of the launcher's replacement files, shared by both platforms as
// plain functions: their names (".launcher-<pid>-<n>-<token>.part" in the
// target's folder), which of them an ended run left, and what a replacement
// does when its rename over the target fails.
#ifndef LAUNCHER_PLATFORM_REPLACEMENT_NAMES_H_
#define LAUNCHER_PLATFORM_REPLACEMENT_NAMES_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <string_view>

// `token` tells this run's files from those of an earlier process that had
// the same id (8 lower-case hex digits, made once per process).
inline std::string ReplacementName(long pid, unsigned n, std::string_view token) {
  return ".launcher-" + std::to_string(pid) + "-" + std::to_string(n) + "-" + std::string(token) +
         ".part";
}

// Whether `name` (a folder entry, no path) has the form ReplacementName
// makes, or the form of earlier versions without a token
// (".launcher-<pid>-<n>.part"); when so, `*pid` is the process that made it
// and `*token` its token ("" for the earlier form).
inline bool ReplacementOwner(std::string_view name, long* pid, std::string* token = nullptr) {
  constexpr std::string_view kPrefix = ".launcher-", kSuffix = ".part";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::string_view made_by;
  const size_t last = name.rfind('-');
  if (last != std::string_view::npos && name.size() - last - 1 == 8 && name.find('-') != last) {
    made_by = name.substr(last + 1);
    for (char c : made_by) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    name = name.substr(0, last);
  }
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
  if (token != nullptr) *token = std::string(made_by);
  return owner <= 0xFFFFFFFF;
}

inline bool IsReplacementName(std::string_view name) {
  long pid;
  return ReplacementOwner(name, &pid);
}

// Whether a replacement file made by process `pid` with `token` is left
// over from a run that ended, to be removed: one of this process's id but
// not of this run (the id of an ended process is handed out again, at once
// under Wine), or one whose writer no longer runs (`writer_runs`, asked
// only then).
inline bool IsLeftover(long pid, std::string_view token, long own_pid, std::string_view own_token,
                       const std::function<bool()>& writer_runs) {
  if (pid == own_pid) return token != own_token;
  return !writer_runs();
}

// This process's token for ReplacementName.
inline const std::string& ProcessToken() {
  static const std::string token = [] {
    std::random_device random;
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(random()));
    return std::string(hex);
  }();
  return token;
}

// Win32 error codes that a rename over an existing file may end with.
inline constexpr unsigned long kAccessDenied = 5;
inline constexpr unsigned long kSharingViolation = 32;
inline constexpr unsigned long kUserMappedFile = 1224;

enum class AfterRenameFailure {
  kFail,          // the replacement fails; the target is as it was
  kWaitAndRetry,  // held briefly (a virus scanner, an indexer): try again
  // In use in a way that allows a rename but not a replacement (a running
  // program): move the target aside, then the new file into its place.
  kMoveAside,
};

// What a replacement does after renaming its new file over the target
// failed with `error` on its `attempt`-th try (from 0). The rename is one
// step: whatever it failed with, the target is as it was.
// A target held open without delete sharing is waited for up to six times
// (20 ms doubled each time, 1.26 s in all): another launcher's new file is
// held so from its rename over the target until its handle closes, which a
// busy machine may delay.
inline AfterRenameFailure AfterRenameOverFailure(unsigned long error, int attempt) {
  if (error == kSharingViolation && attempt < 6) return AfterRenameFailure::kWaitAndRetry;
  if (error == kAccessDenied || error == kSharingViolation || error == kUserMappedFile) {
    return AfterRenameFailure::kMoveAside;
  }
  return AfterRenameFailure::kFail;
}

// Whether moving the target aside is tried again after it failed with
// `error` on its `attempt`-th try (from 0): a target open without delete
// sharing (another launcher's new file, from its rename over the target
// until its handle closes; a rename over an open target is refused as
// access denied) is waited for as above.
inline bool RetryMoveAside(unsigned long error, int attempt) {
  return error == kSharingViolation && attempt < 6;
}

#endif  // LAUNCHER_PLATFORM_REPLACEMENT_NAMES_H_
