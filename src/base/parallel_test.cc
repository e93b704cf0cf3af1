#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace {

TEST(ParallelForTest, EachIndexOnceOnAtMostTheThreadsAsked) {
  for (const int threads : {1, 3, 8}) {
    std::mutex mu;
    std::multiset<size_t> seen;
    std::set<std::thread::id> ids;
    ParallelFor(100, threads, [&](size_t i) {
      std::lock_guard<std::mutex> lock(mu);
      seen.insert(i);
      ids.insert(std::this_thread::get_id());
      return true;
    });
    EXPECT_EQ(seen.size(), 100u) << threads;
    EXPECT_EQ(std::set<size_t>(seen.begin(), seen.end()).size(), 100u) << threads;
    EXPECT_LE(ids.size(), static_cast<size_t>(threads));
  }
  ParallelFor(0, 4, [](size_t) { return true; });  // nothing to do
}

TEST(ParallelForTest, NothingStartsAfterAFailure) {
  std::atomic<size_t> calls{0};
  ParallelFor(1000, 1, [&](size_t i) {
    ++calls;
    return i != 10;
  });
  EXPECT_EQ(calls, 11u);
}

}  // namespace
