// The proxies the operating system names for a host, where it names any.
#ifndef LAUNCHER_NET_SYSTEM_PROXY_H_
#define LAUNCHER_NET_SYSTEM_PROXY_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The ways to reach https://`host`/ that the system's settings give, in the
// order to try: "" for a direct connection, else a proxy address as
// ParseProxyList gives it. Empty when the system names no proxy (always on
// Linux, where the environment alone names one). Discovery (a script, or
// auto-detection) takes at most kDiscoveryLimit a step (DiscoverProxies).
std::vector<std::string> SystemProxiesFor(const std::string& host);

// How long one way of discovering a proxy may take: fetching and running a
// script, or auto-detection.
inline constexpr std::chrono::milliseconds kDiscoveryLimit{5000};

// One way Windows discovers a proxy: auto-detection (WPAD), or the script
// at `url`.
struct DiscoveryStep {
  enum Kind { kDetect, kScript };
  Kind kind;
  std::string url;

  bool operator==(const DiscoveryStep&) const = default;
  // How a line names it: "auto-detection" or "proxy script <url>".
  std::string Name() const;
};

// The steps, in Windows' order: auto-detection first, then the script when
// detection finds nothing.
std::vector<DiscoveryStep> DiscoverySteps(bool auto_detect, const std::string& script_url);

// What the run remembers of discovery steps that gave no answer in time
// (kept by the launch sequence beside the history). Thread-safe.
class SlowDiscoveries {
 public:
  virtual ~SlowDiscoveries() = default;
  // Whether `step` is to be left out: it gave no answer in time lately.
  virtual bool Skip(const DiscoveryStep& step) = 0;
  // `step` gave no answer within the limit.
  virtual void TimedOut(const DiscoveryStep& step) = 0;
};

// The memory the Windows discovery uses; null (the start): none.
void SetSlowDiscoveries(SlowDiscoveries* memory);
SlowDiscoveries* CurrentSlowDiscoveries();

// Asks the system for one step: the routes it gives, or nothing when it
// gives no answer (nothing found, a script that cannot be fetched or run).
using AskDiscovery =
    std::function<std::optional<std::vector<std::string>>(const DiscoveryStep& step)>;

// Takes the steps in order, each on a thread of its own waited for at most
// `limit` (a script that hangs or loops is left behind); the first answer
// wins. A step that `memory` (may be null) says to skip is not taken; one
// that runs out of time is told to it. Nothing when no step answered.
std::optional<std::vector<std::string>> DiscoverProxies(const std::vector<DiscoveryStep>& steps,
                                                        const AskDiscovery& ask,
                                                        SlowDiscoveries* memory,
                                                        std::chrono::milliseconds limit);

#endif  // LAUNCHER_NET_SYSTEM_PROXY_H_
