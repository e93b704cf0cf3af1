// Draws the run's progress on the status line while work runs.
#ifndef LAUNCHER_LAUNCH_STATUS_TICKER_H_
#define LAUNCHER_LAUNCH_STATUS_TICKER_H_

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/progress.h"
#include "platform/console.h"

// Four times a second, on a thread of its own: work that has run for more
// than a second is shown on `line`, and the line is erased once no work
// runs. Stopped and the line erased when dropped. With a null `line`
// nothing is drawn and no thread started.
class StatusTicker {
 public:
  StatusTicker(Progress* progress, StatusLine* line);
  ~StatusTicker();

 private:
  void Run();

  Progress* progress_;
  StatusLine* line_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

#endif  // LAUNCHER_LAUNCH_STATUS_TICKER_H_
