#include "update/download.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/windows_names.h"
#include "s3/xml.h"

namespace {

// What the parts of one transfer share, under one lock.
struct TransferState {
  std::mutex mu;
  int64_t total = -1;
  int64_t written = 0;
  std::optional<std::string> error;  // the last failure recorded
  bool error_is_416 = false;
  std::string etag;  // of the first answer; later parts must match it

  bool Failed() {
    std::lock_guard<std::mutex> lock(mu);
    return error.has_value();
  }
};

struct Transfer {
  S3Client* client;
  const std::string* bucket;
  const std::string* key;
  ReplacementFile* file;
  TransferState* state;
  RequestSlots* slots;  // may be null
};

// Holds one of the run's request slots for its lifetime.
class SlotHold {
 public:
  explicit SlotHold(RequestSlots* slots) : slots_(slots) {
    if (slots_) slots_->Acquire();
  }
  ~SlotHold() {
    if (slots_) slots_->Release();
  }

 private:
  RequestSlots* slots_;
};

// "bytes=<start>-<end>", the end inclusive.
std::string RangeText(int64_t start, int64_t end) {
  return "bytes=" + std::to_string(start) + "-" + std::to_string(end);
}

// Reads "bytes <first>-<last>/<total>"; `*total` is -1 for "*".
bool ParseContentRange(const std::string& text, int64_t* first, int64_t* last, int64_t* total) {
  if (!text.starts_with("bytes ")) return false;
  const size_t dash = text.find('-'), slash = text.find('/');
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
  const std::string total_text = text.substr(slash + 1);
  *total = -1;
  return ParseInt64(text.substr(6, dash - 6), first) &&
         ParseInt64(text.substr(dash + 1, slash - dash - 1), last) && *first >= 0 &&
         *last >= *first &&
         (total_text == "*" || (ParseInt64(total_text, total) && *total > *last));
}

// Checks that an answer is the part that was asked for, of the same object
// as the first answer, before any of its bytes count. The first answer sets
// the object's length and ETag. Returns the number of bytes the part must
// hold, or -1 with `*error` set. Called under the state's lock.
int64_t CheckAnswer(const HttpResponse& r, int64_t start, bool first, TransferState& st,
                    std::string* error) {
  const std::string asked = RangeText(start, start + kPartSize - 1);
  const std::optional<std::string> etag = r.Header("ETag");
  if (!first && !st.etag.empty() && etag.value_or("") != st.etag) {
    *error = "the object changed during the transfer: the answer to " + asked + " has ETag " +
             etag.value_or("(none)") + ", the first answer " + st.etag;
    return -1;
  }
  if (first) st.etag = etag.value_or("");
  const std::optional<std::string> range = r.Header("Content-Range");
  if (!range) {
    // A server that ignores ranges sends the whole object, which is only
    // the asked part when it is the first and the object fits in it.
    int64_t length;
    const std::optional<std::string> length_text = r.Header("Content-Length");
    if (first && r.status == 200 && length_text && ParseInt64(*length_text, &length) &&
        length >= 0 && length <= kPartSize) {
      st.total = length;
      return length;
    }
    *error = "the answer to " + asked + " carries no usable Content-Range";
    return -1;
  }
  int64_t got_first, got_last, total;
  if (!ParseContentRange(*range, &got_first, &got_last, &total)) {
    *error = "invalid Content-Range \"" + *range + "\" in the answer to " + asked;
    return -1;
  }
  if (first && total >= 0) st.total = total;
  const bool known = st.total >= 0;
  const int64_t want_last = known ? std::min(start + kPartSize, st.total) - 1 : -1;
  if (got_first != start || (known && (total != st.total || got_last != want_last)) ||
      (!known && (total >= 0 || got_last >= start + kPartSize))) {
    *error = "the answer to " + asked + " holds \"" + *range + "\"";
    return -1;
  }
  return got_last - got_first + 1;
}

// Fetches the part that starts at `start`, unless a failure was recorded.
// Returns the number of bytes the part held.
int64_t FetchPart(const Transfer& t, int64_t start, bool first) {
  TransferState& st = *t.state;
  HttpHeaders headers = {{"Range", RangeText(start, start + kPartSize - 1)}};
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.error) return 0;
    if (!first && !st.etag.empty()) headers.emplace_back("If-Match", st.etag);
  }
  HttpResponse response;
  int64_t part_written = 0, expected = -1;
  std::optional<std::string> copy_error;
  const BodySink sink = [&](std::string_view data) {
    if (expected < 0) {
      std::lock_guard<std::mutex> lock(st.mu);
      std::string error;
      expected = CheckAnswer(response, start, first, st, &error);
      if (expected < 0) {
        copy_error = error;
        return false;
      }
    }
    if (st.Failed()) {  // another part failed, or the transfer was abandoned
      copy_error = "the transfer was abandoned";
      return false;
    }
    const int64_t room = expected - part_written;
    const bool too_long = static_cast<int64_t>(data.size()) > room;
    if (too_long) data = data.substr(0, static_cast<size_t>(room));
    const Status written = t.file->WriteAt(start + part_written, data);
    if (!written.ok()) {
      copy_error = written.message();
      return false;
    }
    part_written += static_cast<int64_t>(data.size());
    if (too_long) copy_error = "the answer holds more than the requested range";
    return !too_long;
  };
  S3Failure failure;
  bool ok;
  {
    SlotHold hold(t.slots);
    ok = t.client->Get(*t.bucket, *t.key, "", headers, &response, sink, &failure);
  }
  // The part's bytes go to disk while later parts arrive.
  t.file->StartWriteback(start, part_written);
  std::lock_guard<std::mutex> lock(st.mu);
  if (!ok) {
    st.written += part_written;
    if (st.error) return 0;  // the first failure tells
    st.error = failure.kind == S3Failure::kAborted ? copy_error.value_or("transfer aborted")
                                                   : S3ErrorText(failure);
    st.error_is_416 = failure.kind == S3Failure::kService && failure.status == 416;
    return 0;
  }
  std::string error;
  if (expected < 0) expected = CheckAnswer(response, start, first, st, &error);
  if (expected < 0) {
    st.error = error;
  } else if (part_written != expected) {
    st.error = "the answer to " + RangeText(start, start + kPartSize - 1) + " ended after " +
               std::to_string(part_written) + " of " + std::to_string(expected) + " bytes";
  }
  st.written += part_written;
  return part_written;
}

// Hands part offsets from the calling thread to the workers; holds at most
// kParallelParts waiting parts.
class PartQueue {
 public:
  void Push(int64_t start) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [this] { return parts_.size() < kParallelParts; });
    parts_.push_back(start);
    ready_.notify_one();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }
  bool Pop(int64_t* start) {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [this] { return !parts_.empty() || closed_; });
    if (parts_.empty()) return false;
    *start = parts_.front();
    parts_.pop_front();
    room_.notify_one();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<int64_t> parts_;
  bool closed_ = false;
};

void RunTransfer(const Transfer& t) {
  TransferState& st = *t.state;
  int64_t got = FetchPart(t, 0, true);
  int64_t position = kPartSize;
  int64_t total;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    total = st.total;
  }
  if (total == -1) {
    // The length is unknown: parts one after another until one comes back
    // short or the service answers that the range lies past the end. Each
    // part starts where the one before ended, so the file has no gap.
    while (!st.Failed() && got == kPartSize) {
      got = FetchPart(t, position, false);
      position += kPartSize;
    }
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.error_is_416) st.error.reset();
    return;
  }
  if (position >= total) return;
  PartQueue queue;
  std::vector<std::thread> workers;
  for (int i = 0; i < kParallelParts; ++i) {
    workers.emplace_back([&] {
      for (int64_t start; queue.Pop(&start);) FetchPart(t, start, false);
    });
  }
  for (; !st.Failed() && position < total; position += kPartSize) queue.Push(position);
  queue.Close();
  for (std::thread& w : workers) w.join();
}

}  // namespace

void RequestSlots::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  freed_.wait(lock, [this] { return free_ > 0; });
  --free_;
}

void RequestSlots::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

std::string LocalPathFor(const std::string& key, PathStyle style) {
  if (style == PathStyle::kPosix) return key;
  std::string path = key;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// "a/../x" names x even when there is no folder a; a trailing separator is
// kept so that such a name fails as a folder.
static std::string CleanTarget(const std::string& path, PathStyle style) {
  const bool trailing = !path.empty() && (path.back() == '/' || path.back() == '\\');
  return trailing ? path : CleanPath(path, style);
}

std::string LocalFileFor(const std::string& key, PathStyle style) {
  return CleanTarget(LocalPathFor(key, style), style);
}

Status Download(const DownloadServices& services, const std::string& bucket,
                const std::string& skey, bool* fetched) {
  return S3Download(services, bucket, skey, LocalPathFor(skey, services.style), fetched);
}

struct ObjectDownload::State {
  DownloadServices services;
  std::string bucket, key, filename;
  std::unique_ptr<ReplacementFile> file;
  TransferState transfer;
};

ObjectDownload::ObjectDownload(std::unique_ptr<State> state) : state_(std::move(state)) {}
ObjectDownload::~ObjectDownload() = default;

Status ObjectDownload::Start(const DownloadServices& services, const std::string& bucket,
                             const std::string& key, const std::string& filename,
                             std::unique_ptr<ObjectDownload>* download) {
  if (LiesOutside(filename)) {
    return Status::Error("Failed to create fileopen " + filename +
                         ": the path lies outside the working directory");
  }
  if (services.style == PathStyle::kWindows) {
    const std::string problem = WindowsNameProblem(filename);
    if (!problem.empty()) {
      return Status::Error("Failed to create fileopen " + filename + ": " + problem);
    }
  }
  const std::string target = CleanTarget(filename, services.style);
  // The run makes its downloads durable together, before the history names
  // them (FileSystem::SyncTree).
  std::unique_ptr<ReplacementFile> file;
  Status created = services.fs->CreateReplacement(target, ReplaceOptions{{}, false, true}, &file);
  if (!created.ok()) {
    std::string text = created.message();
    const std::string prefix = "open " + target;
    if (target != filename && text.starts_with(prefix)) {
      text = "open " + filename + text.substr(prefix.size());
    }
    return Status::Error("Failed to create file" + text);
  }
  auto state = std::make_unique<State>();
  state->services = services;
  state->bucket = bucket;
  state->key = key;
  state->filename = filename;
  state->file = std::move(file);
  download->reset(new ObjectDownload(std::move(state)));
  return Status();
}

void ObjectDownload::Transfer() {
  State& s = *state_;
  S3Client client(*s.services.s3);
  RunTransfer(::Transfer{&client, &s.bucket, &s.key, s.file.get(), &s.transfer, s.services.slots});
  // A part that came back short would leave a hole of zeros in the file.
  TransferState& t = s.transfer;
  std::lock_guard<std::mutex> lock(t.mu);  // Cancel may run meanwhile
  if (!t.error && t.total >= 0 && t.written != t.total) {
    t.error = "the object arrived incomplete: " + std::to_string(t.written) + " of " +
              std::to_string(t.total) + " bytes";
  }
}

void ObjectDownload::Cancel() {
  std::lock_guard<std::mutex> lock(state_->transfer.mu);
  if (!state_->transfer.error) state_->transfer.error = "the transfer was abandoned";
}

bool ObjectDownload::Finish() {
  State& s = *state_;
  TransferState& t = s.transfer;
  if (!t.error) {
    Status committed = s.file->Commit();
    if (!committed.ok()) t.error = committed.message();
  }
  std::ostream& out = *s.services.out;
  if (t.error) {
    out << "Failed to download file " << *t.error << "\n" << std::flush;
    return false;
  }
  out << "Downloaded file " << s.filename << " " << t.written << " bytes\n" << std::flush;
  return true;
}

Status S3Download(const DownloadServices& services, const std::string& sbucket,
                  const std::string& s3key, const std::string& filename, bool* fetched) {
  *fetched = false;
  std::unique_ptr<ObjectDownload> download;
  Status started = ObjectDownload::Start(services, sbucket, s3key, filename, &download);
  if (!started.ok()) return started;
  download->Transfer();
  *fetched = download->Finish();
  return Status();
}
