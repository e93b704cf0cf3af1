#include "base/parallel.h"

#include <atomic>
#include <thread>
#include <vector>

void ParallelFor(size_t n, int threads, const std::function<bool(size_t)>& work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  auto run = [&] {
    for (size_t i; !stopped && (i = next++) < n;) {
      if (!work(i)) stopped = true;
    }
  };
  std::vector<std::thread> helpers;
  for (int t = 1; t < threads && static_cast<size_t>(t) < n; ++t) helpers.emplace_back(run);
  run();
  for (std::thread& h : helpers) h.join();
}
