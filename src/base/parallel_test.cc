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

// Jobs run on at most the threads asked, the same threads for later jobs, and
// every job submitted runs, also those still queued when the pool goes.
TEST(WorkerPoolTest, BoundedThreadsEveryJobRuns) {
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::atomic<int> ran{0};
  {
    WorkerPool pool(4);
    for (int i = 0; i < 200; ++i) {
      pool.Submit([&] {
        {
          std::lock_guard<std::mutex> lock(mu);
          ids.insert(std::this_thread::get_id());
        }
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran, 200);
  EXPECT_LE(ids.size(), 4u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

}  // namespace
