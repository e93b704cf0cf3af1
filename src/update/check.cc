#include "update/check.h"

#include <deque>
#include <future>
#include <memory>
#include <mutex>

#include "base/civil_time.h"
#include "base/parallel.h"
#include "base/text.h"
#include "transfer/archive_delta.h"

namespace {

std::string ModtimeOf(const std::optional<int64_t>& seconds) {
  return seconds ? FormatUtcSeconds(*seconds, 'T') + "Z" : "";
}

// Records a successful transfer of `key`: its time in the history, and that
// the run replaced a file.
void RecordFetched(const std::string& key, const std::optional<int64_t>& seconds,
                   HistoryMap& hismap, CheckContext& ctx) {
  hismap[key] = JsonValue::String(ModtimeOf(seconds));
  ctx.replaced = true;
}

// Whether the history records `modtime` for `key`. An entry without a time
// is never current.
bool Recorded(const HistoryMap& hismap, const std::string& key,
              const std::optional<int64_t>& seconds) {
  auto entry = hismap.find(key);
  return seconds && entry != hismap.end() && entry->second.kind == JsonValue::kString &&
         entry->second.text == ModtimeOf(seconds);
}

// One line of the watch list, decided before any is acted on: a line's
// outcome depends only on the listing, the history and the lines before it.
struct Step {
  std::string key;
  LocalTarget target;  // where it lands
  bool missing = false;
  bool fetch = false;
  std::optional<int64_t> seconds;
};

std::vector<Step> Plan(const std::vector<std::string>& lines, const KeyIndex& keys,
                       const HistoryMap& hismap, const CheckContext& ctx) {
  std::vector<Step> steps;
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    Step step{line, TargetFor(line, ctx.downloads.style)};
    step.missing = !keys.Find(line, &step.seconds);
    // A key met before is current by now, or failed and is not tried again.
    step.fetch = !step.missing && !Recorded(hismap, line, step.seconds) &&
                 !ctx.failed.count(line) && seen.insert(line).second;
    steps.push_back(std::move(step));
    if (steps.back().missing) break;  // the run ends there
  }
  return steps;
}

// A watched object fetched ahead of its turn, on a thread of the pool.
struct Job {
  size_t step;
  std::mutex mu;  // hands `started` and `download` over; guards `abandoned`
  Status started;
  std::unique_ptr<ObjectDownload> download;
  bool abandoned = false;
  std::future<void> finished;  // ready when its work has ended
};

// The objects in flight. Dropped, it abandons them: their transfers stop
// and their new files are removed; no file is replaced.
class Ahead {
 public:
  Ahead(const std::vector<Step>& steps, const std::string& bucket, const DownloadServices& d)
      : steps_(steps), bucket_(bucket), downloads_(d) {}

  ~Ahead() {
    for (auto& job : jobs_) {
      std::lock_guard<std::mutex> lock(job->mu);
      job->abandoned = true;
      if (job->download) job->download->Cancel();
    }
    for (auto& job : jobs_) job->finished.wait();
  }

  // Starts the steps to fetch from `from` on, up to kObjectsInFlight.
  void Fill(size_t from) {
    next_ = std::max(next_, from);
    for (; next_ < steps_.size() && jobs_.size() < kObjectsInFlight; ++next_) {
      if (!steps_[next_].fetch) continue;
      auto job = std::make_unique<Job>();
      job->step = next_;
      Job* j = job.get();
      // The promise lives with the work, so the job may go as soon as its
      // end is told.
      auto done = std::make_shared<std::promise<void>>();
      j->finished = done->get_future();
      pool_.Submit([this, j, done] {
        Run(*j);
        done->set_value();
      });
      jobs_.push_back(std::move(job));
    }
  }

  // Waits for the oldest job, the one of the step whose turn it is, and
  // hands it over.
  std::unique_ptr<Job> Take() {
    std::unique_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    job->finished.wait();
    return job;
  }

 private:
  void Run(Job& j) {
    {
      std::lock_guard<std::mutex> lock(j.mu);
      if (j.abandoned) return;
    }
    std::unique_ptr<ObjectDownload> download;
    const LocalTarget& target = steps_[j.step].target;
    Status started =
        ObjectDownload::Start(downloads_, bucket_, target,
                              LoadRecord(*downloads_.fs, downloads_.style, target.key), &download);
    ObjectDownload* d = download.get();
    {
      std::lock_guard<std::mutex> lock(j.mu);
      j.started = std::move(started);
      j.download = std::move(download);
      if (j.abandoned || d == nullptr) return;
    }
    d->Transfer();
  }

  const std::vector<Step>& steps_;
  const std::string& bucket_;
  const DownloadServices& downloads_;
  std::deque<std::unique_ptr<Job>> jobs_;
  size_t next_ = 0;
  // Declared last: destroyed first, once every job has finished.
  WorkerPool pool_{kObjectsInFlight};
};

}  // namespace

std::string Modtime(const UtcTime& t) { return ModtimeOf(t.seconds); }

Status CheckNew(const std::string& skey, const KeyIndex& keys, HistoryMap& hismap,
                const std::string& bucket, CheckContext& ctx, bool* changed) {
  *changed = false;
  *ctx.downloads.out << "skey " << skey << "\n" << std::flush;
  std::optional<int64_t> seconds;
  if (!keys.Find(skey, &seconds)) return Status::Error(skey + "がBucketに見つかりません");
  if (Recorded(hismap, skey, seconds) || ctx.failed.count(skey)) return Status();
  ReleaseStage* release = ctx.downloads.release;
  if (release && !release->Expected(skey)) {
    release->Refuse(QuoteOutside(skey) + " is not named by the manifest");
    return Status();
  }
  ctx.wanted.insert(skey);
  bool fetched = false;
  Progress* progress = ctx.downloads.progress;
  if (progress) progress->Begin(ProgressView::kTransfer, skey);
  const LocalTarget target = TargetFor(skey, ctx.downloads.style);
  const std::optional<ResumeRecord> kept = LoadRecord(*ctx.downloads.fs, ctx.downloads.style, skey);
  uint64_t renewed = 0;
  if (skey == ctx.archive && hismap.count(skey) &&
      FetchArchiveDelta(ctx.downloads, bucket, target, kept, &renewed).ok()) {
    // Renewed by its changed entries; otherwise the whole archive is fetched.
    *ctx.downloads.out << DownloadedLine(target.shown, renewed) << std::flush;
    fetched = true;
  } else {
    Status status = Download(ctx.downloads, bucket, target, kept, &fetched);
    if (!status.ok()) {
      if (progress) progress->End();
      return status;
    }
  }
  if (progress) progress->End();
  if (!fetched) {
    ctx.failed.insert(skey);
    return Status();
  }
  RecordFetched(skey, seconds, hismap, ctx);
  *changed = true;
  return Status();
}

Status CheckWatch(const std::string& watch, const KeyIndex& keys, HistoryMap& hismap,
                  const std::string& bucket, CheckContext& ctx) {
  std::string contents;
  // With a signed release, the list followed is the one checked this run,
  // not yet in place.
  ReleaseStage* release = ctx.downloads.release;
  const std::string file = LocalFileFor(watch, ctx.downloads.style);
  Status read;
  if (!release || !release->ReadHeld(file, kMaxWatchListBytes, &read, &contents)) {
    read = ctx.downloads.fs->ReadFile(file, kMaxWatchListBytes, &contents);
  }
  if (!read.ok()) return Status::Error(watch + "が読めません");
  const std::vector<Step> steps = Plan(GetLines(contents), keys, hismap, ctx);
  // A release names every object it installs.
  for (const Step& step : steps) {
    if (release && !step.missing && !release->Expected(step.key)) {
      release->Refuse(QuoteOutside(step.key) + " is not named by the manifest");
      return Status();
    }
  }
  int64_t fetches = 0;
  const Step* only = nullptr;
  for (const Step& step : steps) {
    if (!step.fetch) continue;
    ctx.wanted.insert(step.key);
    ++fetches;
    only = &step;
  }
  // One object shows as its transfer; several as the batch.
  Progress* progress = ctx.downloads.progress;
  if (progress && fetches == 1) progress->Begin(ProgressView::kTransfer, only->key);
  if (progress && fetches > 1) progress->Begin(ProgressView::kBatch, "", -1, fetches);
  // Whatever ends the checks ends what the status line shows.
  struct EndProgress {
    Progress* p;
    ~EndProgress() {
      if (p) p->End();
    }
  } end_progress{fetches > 0 ? progress : nullptr};
  Ahead ahead(steps, bucket, ctx.downloads);
  for (size_t i = 0; i < steps.size(); ++i) {
    ahead.Fill(i);
    const Step& step = steps[i];
    *ctx.downloads.out << "skey " << step.key << "\n" << std::flush;
    if (step.missing) return Status::Error(step.key + "がBucketに見つかりません");
    if (!step.fetch) continue;
    std::unique_ptr<Job> job = ahead.Take();
    if (!job->started.ok()) return job->started;
    if (progress) progress->ObjectDone();
    if (!job->download->Finish()) {
      ctx.failed.insert(step.key);
      if (release && release->refusal()) return Status();  // the rest is of no use
      continue;
    }
    RecordFetched(step.key, step.seconds, hismap, ctx);
  }
  return Status();
}

std::vector<std::string> GetLines(std::string_view s) {
  if (s.find("\r\n") != std::string_view::npos) return SplitAll(s, "\r\n");
  if (s.find('\r') != std::string_view::npos) return SplitAll(s, "\r");
  return SplitAll(s, "\n");
}
