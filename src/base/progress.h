// How far the run's current work is, for a person watching a terminal: the
// counters that transfers and extraction keep anyway, read by another thread
// that draws them as one status line. Thread-safe; counting costs an atomic
// add.
#ifndef LAUNCHER_BASE_PROGRESS_H_
#define LAUNCHER_BASE_PROGRESS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

// What the status line shows of one piece of work.
struct ProgressView {
  enum Kind { kNone, kTransfer, kBatch, kUnpack };
  Kind kind = kNone;
  std::string what;           // a key, or the archive being unpacked
  int64_t done = 0;           // bytes (entries when unpacking)
  int64_t total = -1;         // -1 while unknown
  int64_t objects_done = 0;   // of a batch of objects
  int64_t objects_total = 0;  // of a batch of objects
  double seconds = 0;         // since the work began
};

class Progress {
 public:
  // Starts a piece of work, replacing the one before: the transfer of `what`
  // (a key), a batch of `objects` transfers, or unpacking `what` with
  // `total` entries.
  void Begin(ProgressView::Kind kind, const std::string& what, int64_t total = -1,
             int64_t objects = 0);
  // The work is over; nothing is shown until the next Begin.
  void End();

  // Adds to the bytes (or entries) to do, once a transfer learns its length.
  void AddTotal(int64_t n) { Add(total_, n); }
  void AddDone(int64_t n) { Add(done_, n); }
  void ObjectDone() { objects_done_.fetch_add(1, std::memory_order_relaxed); }

  // The current work; false when there is none.
  bool Snapshot(ProgressView* view);

 private:
  static void Add(std::atomic<int64_t>& counter, int64_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }

  std::mutex mu_;  // guards the work's kind, name and start
  ProgressView::Kind kind_ = ProgressView::kNone;
  std::string what_;
  std::chrono::steady_clock::time_point start_;
  int64_t objects_total_ = 0;
  bool total_known_ = false;
  std::atomic<int64_t> done_{0}, total_{0}, objects_done_{0};
};

// Adds `n` to the counters of `progress` when there is one.
inline void CountDone(Progress* progress, int64_t n) {
  if (progress) progress->AddDone(n);
}

// Below this many columns a status line shows the percentage alone.
inline constexpr int kMinStatusColumns = 20;

// The status line of `view`, at most `columns - 1` columns wide (so that the
// terminal never wraps it): what, how much of how much, the rate and the
// time left ("app.zip  45%  90.1 MB of 200.0 MB  2.5 MB/s  44 s left").
// Where that does not fit, the rate gives way first, then the time left,
// then the byte counts, each whole; the name keeps at least 10 columns
// until then and is cut in its middle at a character, marked "...". Below
// kMinStatusColumns: the percentage alone.
std::string FormatStatus(const ProgressView& view, int columns);

// Whether a status line is drawn, from the environment's LAUNCHER_PROGRESS
// and TERM (null when unset) and whether standard error is a terminal (on
// Windows a console): not when LAUNCHER_PROGRESS is "0", nor for TERM
// "dumb", nor on POSIX without TERM (a terminal that says nothing of what it
// understands gets no control sequences).
bool DrawsStatusLine(const char* launcher_progress, const char* term, bool terminal, bool posix);

// Columns that `text` (UTF-8) takes on a terminal: two for wide East Asian
// characters, one for the rest.
int TextColumns(const std::string& text);

#endif  // LAUNCHER_BASE_PROGRESS_H_
