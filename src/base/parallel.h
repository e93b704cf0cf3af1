// Runs independent pieces of work on a few threads: the one way the launcher
// spreads a loop over threads (extraction, the archive delta's requests).
#ifndef LAUNCHER_BASE_PARALLEL_H_
#define LAUNCHER_BASE_PARALLEL_H_

#include <cstddef>
#include <functional>

// Calls `work(i)` for each i in [0, n), in order of i as threads come free,
// on up to `threads` threads, the caller's among them. Once `work` returns
// false no further index is started. Returns when every call has returned.
void ParallelFor(size_t n, int threads, const std::function<bool(size_t)>& work);

#endif  // LAUNCHER_BASE_PARALLEL_H_
