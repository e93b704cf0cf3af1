#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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

// Loops that borrow their helpers from a pool run on the pool's threads and
// their callers' only, however many loops there are; a pool whose threads
// are all busy leaves each loop to its caller, which still finishes it.
TEST(ParallelForTest, BorrowedHelpersNeverMoreThanThePool) {
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::atomic<size_t> calls{0};
  {
    WorkerPool helpers(3);
    std::vector<std::thread> callers;
    for (int c = 0; c < 8; ++c) {
      callers.emplace_back([&] {
        ParallelFor(
            50, 5,
            [&](size_t) {
              {
                std::lock_guard<std::mutex> lock(mu);
                ids.insert(std::this_thread::get_id());
              }
              ++calls;
              return true;
            },
            &helpers);
      });
    }
    for (std::thread& c : callers) c.join();
  }
  EXPECT_EQ(calls, 8u * 50);
  EXPECT_LE(ids.size(), 8u + 3);

  WorkerPool busy(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  busy.Submit([released] { released.wait(); });
  size_t done = 0;
  ParallelFor(
      20, 4, [&](size_t) { return ++done > 0; }, &busy);
  EXPECT_EQ(done, 20u);
  release.set_value();
}

}  // namespace
