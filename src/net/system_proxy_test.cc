/*
 * Checks which steps are built from the settings, then how DiscoverProxies walks them when a step
 * answers, finds nothing, hangs or is skipped. A fake way to ask stands in for the system and
 * records each step it is given, while a fake memory records the timeouts. Hanging workers are
 * real threads waiting on a condition variable, so what they touch is shared with them and each
 * case lets them go before its checks.
 */
#include "net/system_proxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Steps = std::vector<DiscoveryStep>;
using Routes = std::vector<std::string>;

TEST(DiscoveryStepsTest, DetectionFirstThenTheScript) {
  const DiscoveryStep detect{DiscoveryStep::kDetect, ""};
  const DiscoveryStep script{DiscoveryStep::kScript, "http://pac/p.pac"};
  EXPECT_EQ(DiscoverySteps(false, ""), Steps{});
  EXPECT_EQ(DiscoverySteps(true, ""), Steps{detect});
  EXPECT_EQ(DiscoverySteps(false, "http://pac/p.pac"), Steps{script});
  // The parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(DiscoverySteps(true, "http://pac/p.pac"), (Steps{detect, script}));
  EXPECT_EQ(script.Name(), "proxy script http://pac/p.pac");
  EXPECT_EQ(detect.Name(), "auto-detection");
}

// Keeps skipped and timed-out steps apart, so a timeout does not cause a later skip. It has no
// lock: DiscoverProxies calls both methods on the thread that called it, not on the workers.
class RecordingMemory : public SlowDiscoveries {
 public:
  bool Skip(const DiscoveryStep& step) override { return skipped.count(step.Name()) > 0; }
  void TimedOut(const DiscoveryStep& step) override { timed_out.push_back(step.Name()); }
  std::set<std::string> skipped;
  std::vector<std::string> timed_out;
};

// What each step does when asked: answer, find nothing, or never end (a
// script server that holds the connection, a script that loops).
enum class Does { kAnswer, kNothing, kHang };

// Compares the result, the steps asked, in order, and the steps reported as timed out. A skipped
// step must appear in neither list.
TEST(DiscoverProxiesTest, EachStepBoundedTheFirstAnswerWins) {
  const Steps both = DiscoverySteps(true, "http://pac/p.pac");
  const struct {
    const char* name;
    Does detect, script;
    std::set<std::string> skipped;
    std::optional<Routes> want;
    std::vector<std::string> asked, timed_out;
  } cases[] = {
      {"detection answers",
       Does::kAnswer,
       Does::kAnswer,
       {},
       Routes{"auto-detection"},
       {"auto-detection"},
       {}},
      {"detection finds nothing: the script",
       Does::kNothing,
       Does::kAnswer,
       {},
       Routes{"proxy script http://pac/p.pac"},
       {"auto-detection", "proxy script http://pac/p.pac"},
       {}},
      {"a script that hangs",
       Does::kNothing,
       Does::kHang,
       {},
       std::nullopt,
       {"auto-detection", "proxy script http://pac/p.pac"},
       {"proxy script http://pac/p.pac"}},
      {"detection hangs, the script answers",
       Does::kHang,
       Does::kAnswer,
       {},
       Routes{"proxy script http://pac/p.pac"},
       {"auto-detection", "proxy script http://pac/p.pac"},
       {"auto-detection"}},
      {"a script that hung lately is not asked",
       Does::kNothing,
       Does::kHang,
       {"proxy script http://pac/p.pac"},
       std::nullopt,
       {"auto-detection"},
       {}},
  };
  for (const auto& c : cases) {
    // Shared with the workers, which may outlive the case.
    struct Seen {
      std::mutex mu;
      std::condition_variable released;
      std::vector<std::string> asked;
      bool release = false;
    };
    // Held by shared_ptr and copied into the lambda, so a worker left behind still has a valid
    // mutex after this pass of the loop ends.
    auto seen = std::make_shared<Seen>();
    // Plain copies for the lambda to capture by value; a reference to the row could dangle in a
    // worker that outlives the test.
    const Does detect = c.detect, script = c.script;
    RecordingMemory memory;
    memory.skipped = c.skipped;
    const auto started = std::chrono::steady_clock::now();
    const std::optional<Routes> got = DiscoverProxies(
        both,
        [seen, detect, script](const DiscoveryStep& step) -> std::optional<Routes> {
          const Does does = step.kind == DiscoveryStep::kDetect ? detect : script;
          std::unique_lock<std::mutex> lock(seen->mu);
          // Recorded before any wait, so a step that hangs still counts as asked.
          seen->asked.push_back(step.Name());
          // Never ends by itself: held until the case lets it go.
          if (does == Does::kHang) seen->released.wait(lock, [&] { return seen->release; });
          if (does != Does::kAnswer) return std::nullopt;
          // The route is the step's own name, so the result shows which step gave it.
          return Routes{step.Name()};
        },
        &memory, std::chrono::milliseconds(500));
    const auto took = std::chrono::steady_clock::now() - started;
    {
      std::lock_guard<std::mutex> lock(seen->mu);
      // Set under the mutex, so a worker cannot check the flag, miss the change and then sleep
      // through the notification.
      seen->release = true;
    }
    seen->released.notify_all();
    EXPECT_EQ(got, c.want) << c.name;
    {
      // Released workers may still be running, so the list is read under the lock.
      std::lock_guard<std::mutex> lock(seen->mu);
      EXPECT_EQ(seen->asked, c.asked) << c.name;
    }
    EXPECT_EQ(memory.timed_out, c.timed_out) << c.name;
    // No row hangs more than once, so about 500 ms is expected and 5 seconds leaves room for a
    // slow machine.
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
  }
}

}  // namespace
