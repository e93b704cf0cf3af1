// Runs independent pieces of work on a few threads: the ways the launcher
// spreads work over threads (a loop: extraction, the archive delta's
// requests, a transfer's parts; a stream of jobs: watched objects ahead).
#ifndef LAUNCHER_BASE_PARALLEL_H_
#define LAUNCHER_BASE_PARALLEL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool;

// Calls `work(i)` for each i in [0, n), in order of i as threads come free,
// on up to `threads` threads, the caller's among them. Once `work` returns
// false no further index is started. Returns when every call has returned.
//
// Without `helpers` the other threads are started for the loop. With it they
// are borrowed: jobs of the pool that join the loop when a pool thread comes
// free, and do nothing once the loop is over; the caller alone carries the
// loop while the pool is busy, so a busy pool slows it but never blocks it.
void ParallelFor(size_t n, int threads, const std::function<bool(size_t)>& work,
                 WorkerPool* helpers = nullptr);

// Runs submitted jobs in the order submitted on up to `threads` threads,
// started as jobs arrive and kept for the next ones. Destroyed, it runs the
// jobs still queued and joins its threads.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads) : max_threads_(threads) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job);

 private:
  void Work();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

#endif  // LAUNCHER_BASE_PARALLEL_H_
