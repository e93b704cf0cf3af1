#include "launch/status_ticker.h"

#include <chrono>

StatusTicker::StatusTicker(Progress* progress, StatusLine* line)
    : progress_(progress), line_(progress ? line : nullptr) {
  if (line_) thread_ = std::thread([this] { Run(); });
}

StatusTicker::~StatusTicker() {
  if (!line_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  thread_.join();
  line_->Clear();
}

void StatusTicker::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; })) {
    ProgressView view;
    if (!progress_->Snapshot(&view)) {
      line_->Clear();
    } else if (view.seconds > 1) {
      line_->Show(FormatStatus(view, line_->Width()));
    }
  }
}
