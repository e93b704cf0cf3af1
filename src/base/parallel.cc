#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// One loop's indices, shared by its threads. A helper may start after the
// loop is over (a pool's job, late): it holds the loop by a shared pointer
// and touches `work`, which lives on the caller's stack, only while the
// caller waits.
struct Loop {
  Loop(size_t count, const std::function<bool(size_t)>& body) : n(count), work(&body) {}

  void Run() {
    for (size_t i; !stopped && (i = next++) < n;) {
      if (!(*work)(i)) stopped = true;
    }
  }

  // A helper: joins unless the loop is over.
  void Help() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (over) return;
      ++helping;
    }
    Run();
    std::lock_guard<std::mutex> lock(mu);
    if (--helping == 0) left.notify_all();
  }

  // The caller, its own share done: no helper joins from now on; waits for
  // those that joined.
  void End() {
    std::unique_lock<std::mutex> lock(mu);
    over = true;
    left.wait(lock, [this] { return helping == 0; });
  }

  const size_t n;
  const std::function<bool(size_t)>* work;
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::condition_variable left;
  bool over = false;
  int helping = 0;
};

}  // namespace

void ParallelFor(size_t n, int threads, const std::function<bool(size_t)>& work,
                 WorkerPool* helpers) {
  const size_t others = std::min(static_cast<size_t>(std::max(threads, 1) - 1), n > 0 ? n - 1 : 0);
  auto loop = std::make_shared<Loop>(n, work);
  std::vector<std::thread> started;
  for (size_t t = 0; t < others; ++t) {
    if (helpers) {
      helpers->Submit([loop] { loop->Help(); });
    } else {
      started.emplace_back([loop] { loop->Help(); });
    }
  }
  loop->Run();
  loop->End();
  for (std::thread& h : started) h.join();
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(job));
    if (idle_ < queue_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { Work(); });
    }
  }
  ready_.notify_one();
}

void WorkerPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}
