// A blocking call that may never return (a system service that hangs),
// waited for at most a given time.
#ifndef LAUNCHER_BASE_DEADLINE_H_
#define LAUNCHER_BASE_DEADLINE_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// Runs `work` on a thread of its own and waits at most `limit` for it.
// Returns its result, or nothing when it has not ended by then: the thread
// is then left behind (it runs on, and its result is dropped when it ends),
// so `work` must own everything it uses. The process may end while it runs.
template <typename T>
std::optional<T> WithinDeadline(std::function<T()> work, std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mu;
    std::condition_variable done;
    std::optional<T> result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)] {
    T result = work();
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->result = std::move(result);
    shared->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mu);
  shared->done.wait_for(lock, limit, [&] { return shared->result.has_value(); });
  return shared->result;
}

#endif  // LAUNCHER_BASE_DEADLINE_H_
