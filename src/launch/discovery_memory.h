// Proxy discovery that gave no answer in time, remembered for a day beside
// the history, so that a hanging script costs one start its limit rather
// than every start; told on standard error, one line a step and run.
#ifndef LAUNCHER_LAUNCH_DISCOVERY_MEMORY_H_
#define LAUNCHER_LAUNCH_DISCOVERY_MEMORY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>

#include "net/system_proxy.h"
#include "platform/file_system.h"

// How long a step that ran out of time is left out.
inline constexpr int64_t kDiscoveryPauseSeconds = 24 * 60 * 60;

// The file beside the history.
std::string DiscoveryFileFor(const std::string& history);

// Thread-safe. `now` gives seconds since 1970-01-01 UTC; `err` (may be null)
// gets the lines.
class DiscoveryMemory : public SlowDiscoveries {
 public:
  DiscoveryMemory(FileSystem* fs, std::string path, std::ostream* err,
                  std::function<int64_t()> now);

  // Left out while a timeout recorded by this run or in the file (within a
  // day) stands; says so once.
  bool Skip(const DiscoveryStep& step) override;
  // Records it in the file (written whole; a failure to write only costs the
  // next start the wait again) and says so.
  void TimedOut(const DiscoveryStep& step) override;

 private:
  void LoadLocked();
  void Say(const std::string& line);

  std::mutex mu_;
  FileSystem* fs_;
  std::string path_;
  std::ostream* err_;
  std::function<int64_t()> now_;
  bool loaded_ = false;
  std::map<std::string, int64_t> until_;  // by step name: left out until then
  std::set<std::string> told_;
};

// Makes `memory` the one the discovery uses while it lives.
class UseDiscoveryMemory {
 public:
  explicit UseDiscoveryMemory(SlowDiscoveries* memory) { SetSlowDiscoveries(memory); }
  ~UseDiscoveryMemory() { SetSlowDiscoveries(nullptr); }
  UseDiscoveryMemory(const UseDiscoveryMemory&) = delete;
  UseDiscoveryMemory& operator=(const UseDiscoveryMemory&) = delete;
};

#endif  // LAUNCHER_LAUNCH_DISCOVERY_MEMORY_H_
