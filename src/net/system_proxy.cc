/*
 * Builds the list of discovery steps and takes them one after another, each under its own time
 * limit. It also holds one process-wide pointer to the memory of slow steps, which DiscoverProxies
 * does not read: its caller passes the memory in.
 */
#include "net/system_proxy.h"

#include <atomic>

#include "base/deadline.h"

namespace {

// Not owned: nothing here deletes it, so the object must outlive its use or be replaced by null
// first.
std::atomic<SlowDiscoveries*> slow_discoveries{nullptr};

}  // namespace

std::string DiscoveryStep::Name() const {
  return kind == kDetect ? "auto-detection" : "proxy script " + url;
}

std::vector<DiscoveryStep> DiscoverySteps(bool auto_detect, const std::string& script_url) {
  std::vector<DiscoveryStep> steps;
  if (auto_detect) steps.push_back({DiscoveryStep::kDetect, ""});
  if (!script_url.empty()) steps.push_back({DiscoveryStep::kScript, script_url});
  return steps;
}

void SetSlowDiscoveries(SlowDiscoveries* memory) { slow_discoveries.store(memory); }

SlowDiscoveries* CurrentSlowDiscoveries() { return slow_discoveries.load(); }

std::optional<std::vector<std::string>> DiscoverProxies(const std::vector<DiscoveryStep>& steps,
                                                        const AskDiscovery& ask,
                                                        SlowDiscoveries* memory,
                                                        std::chrono::milliseconds limit) {
  using Answer = std::optional<std::vector<std::string>>;
  for (const DiscoveryStep& step : steps) {
    if (memory != nullptr && memory->Skip(step)) continue;
    // The worker owns its step and the way to ask: it may outlive this call.
    const std::optional<Answer> ended =
        WithinDeadline<Answer>([ask, step] { return ask(step); }, limit);
    // Empty `ended` means out of time, empty `*ended` a step that finished without an answer; only
    // the first is remembered.
    if (!ended) {
      if (memory != nullptr) memory->TimedOut(step);
      continue;
    }
    // Tests for an answer, not for routes: an empty list also ends the search.
    if (*ended) return *ended;
  }
  return std::nullopt;
}
