/*
 * Holds a map from step name to the second its pause ends, kept between runs as one JSON object of
 * numbers. Skip and TimedOut each take the mutex and then load the file if no earlier call did, so
 * constructing the object reads nothing. Skip consults the map, while TimedOut extends it and
 * rewrites the file from it. Both share the set of names already told, so whichever speaks first
 * about a step silences the other.
 */
#include "launch/discovery_memory.h"

#include <cmath>

#include "base/civil_time.h"
#include "base/json.h"
#include "base/text.h"

namespace {

// A few entries of a URL each; anything larger is not ours.
constexpr uint64_t kMaxFileBytes = 16 * 1024;

}  // namespace

std::string DiscoveryFileFor(const std::string& history) { return history + ".proxy"; }

DiscoveryMemory::DiscoveryMemory(FileSystem* fs, std::string path, std::ostream* err,
                                 std::function<int64_t()> now)
    : fs_(fs), path_(std::move(path)), err_(err), now_(std::move(now)) {}

void DiscoveryMemory::LoadLocked() {
  if (loaded_) return;
  // Set before the read, so a missing or malformed file is tried once and leaves the map empty.
  // The caller holds mu_.
  loaded_ = true;
  std::string bytes;
  JsonValue value;
  if (!fs_->Exists(path_) || !fs_->ReadFile(path_, kMaxFileBytes, &bytes).ok() ||
      !DecodeJson(bytes, &value).ok() || value.kind != JsonValue::kObject) {
    return;
  }
  const int64_t now = now_();
  for (const auto& [name, until] : value.object) {
    // An entry further ahead than the pause was not written by this rule.
    if (until.kind != JsonValue::kNumber || !std::isfinite(until.number)) continue;
    const auto at = static_cast<int64_t>(until.number);
    // With now at 1800000000, ends from 1800000001 to 1800086400 are kept. Expired entries are
    // dropped here, so the next TimedOut writes the file without them.
    if (at > now && at <= now + kDiscoveryPauseSeconds) until_[name] = at;
  }
}

void DiscoveryMemory::Say(const std::string& line) {
  if (err_ != nullptr) *err_ << QuoteOutside(line) << "\n" << std::flush;
}

bool DiscoveryMemory::Skip(const DiscoveryStep& step) {
  std::lock_guard<std::mutex> lock(mu_);
  LoadLocked();
  const std::string name = step.Name();
  auto it = until_.find(name);
  if (it == until_.end() || it->second <= now_()) return false;
  if (told_.insert(name).second) {
    Say(name + " is not asked until " + FormatUtcSeconds(it->second, ' ') +
        " UTC: it gave no answer within " + std::to_string(kDiscoveryLimit.count() / 1000) + " s");
  }
  return true;
}

void DiscoveryMemory::TimedOut(const DiscoveryStep& step) {
  std::lock_guard<std::mutex> lock(mu_);
  LoadLocked();
  const std::string name = step.Name();
  until_[name] = now_() + kDiscoveryPauseSeconds;
  if (told_.insert(name).second) {
    Say(name + " gave no answer within " + std::to_string(kDiscoveryLimit.count() / 1000) +
        " s; going on without it, and not asking it again for a day");
  }
  JsonValue value;
  value.kind = JsonValue::kObject;
  for (const auto& [n, until] : until_) {
    JsonValue at;
    at.kind = JsonValue::kNumber;
    at.number = static_cast<double>(until);
    value.object[n] = at;
  }
  ReplaceWhole(*fs_, path_, EncodeJson(value) + "\n");
}
