#include "update/download.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/path.h"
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
};

// Learns the object's length from an answer: the text after the last "/" of
// Content-Range ("*" leaves it unknown), else Content-Length.
void LearnTotal(const HttpResponse& response, TransferState& st) {
  std::optional<std::string> range = response.Header("Content-Range");
  std::string text;
  if (range) {
    text = range->substr(range->rfind('/') + 1);
    if (text == "*") return;
  } else if (std::optional<std::string> length = response.Header("Content-Length")) {
    text = *length;
  } else {
    return;
  }
  int64_t total;
  if (ParseInt64(text, &total) && total >= 0) {
    st.total = total;
  } else {
    st.error = "invalid object length \"" + text + "\" in the answer";
  }
}

// Fetches the part that starts at `start`, unless a failure was recorded.
void FetchPart(const Transfer& t, int64_t start, bool first) {
  TransferState& st = *t.state;
  HttpHeaders headers = {{"Range", "bytes=" + std::to_string(start) + "-" +
                                       std::to_string(start + kPartSize - 1)}};  // end inclusive
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.error) return;
    if (!first && !st.etag.empty()) headers.emplace_back("If-Match", st.etag);
  }
  int64_t part_written = 0;
  std::optional<std::string> copy_error;
  const BodySink sink = [&](std::string_view data) {
    const int64_t room = kPartSize - part_written;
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
  HttpResponse response;
  S3Failure failure;
  const bool ok = t.client->Get(*t.bucket, *t.key, "", headers, &response, sink, &failure);
  // The part's bytes go to disk while later parts arrive.
  t.file->StartWriteback(start, part_written);
  std::lock_guard<std::mutex> lock(st.mu);
  st.written += part_written;
  if (!ok) {
    st.error = failure.kind == S3Failure::kAborted ? copy_error.value_or("transfer aborted")
                                                   : S3ErrorText(failure);
    st.error_is_416 = failure.kind == S3Failure::kService && failure.status == 416;
    return;
  }
  if (first) st.etag = response.Header("ETag").value_or("");
  if (st.total == -1) LearnTotal(response, st);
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
  FetchPart(t, 0, true);
  int64_t position = kPartSize;
  int64_t total;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    total = st.total;
  }
  if (total == -1) {
    // The length is unknown: parts one after another until the service
    // answers that the range lies past the end.
    while (!st.Failed()) {
      FetchPart(t, position, false);
      position += kPartSize;
    }
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.error_is_416) st.error.reset();
    return;
  }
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

std::string LocalPathFor(const std::string& key, PathStyle style) {
  if (style == PathStyle::kPosix) return key;
  std::string path = key;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

Status Download(const DownloadServices& services, const std::string& bucket,
                const std::string& skey, bool* fetched) {
  return S3Download(services, bucket, skey, LocalPathFor(skey, services.style), fetched);
}

Status S3Download(const DownloadServices& services, const std::string& sbucket,
                  const std::string& s3key, const std::string& filename, bool* fetched) {
  *fetched = false;
  if (LiesOutside(filename)) {
    return Status::Error("Failed to create fileopen " + filename +
                         ": the path lies outside the working directory");
  }
  // "a/../x" names x even when there is no folder a; a trailing separator is
  // kept so that such a name fails as a folder.
  const bool trailing = !filename.empty() && (filename.back() == '/' || filename.back() == '\\');
  const std::string target = trailing ? filename : CleanPath(filename, services.style);
  std::unique_ptr<ReplacementFile> file;
  Status created = services.fs->CreateReplacement(target, &file);
  if (!created.ok()) {
    std::string text = created.message();
    const std::string prefix = "open " + target;
    if (target != filename && text.starts_with(prefix)) {
      text = "open " + filename + text.substr(prefix.size());
    }
    return Status::Error("Failed to create file" + text);
  }
  S3Client client(*services.s3);
  TransferState state;
  RunTransfer(Transfer{&client, &sbucket, &s3key, file.get(), &state});
  // A part that came back short would leave a hole of zeros in the file.
  if (!state.error && state.total >= 0 && state.written != state.total) {
    state.error = "the object arrived incomplete: " + std::to_string(state.written) + " of " +
                  std::to_string(state.total) + " bytes";
  }
  if (!state.error) {
    Status committed = file->Commit();
    if (!committed.ok()) state.error = committed.message();
  }
  std::ostream& out = *services.out;
  if (state.error) {
    out << "Failed to download file " << *state.error << "\n" << std::flush;
  } else {
    out << "Downloaded file " << filename << " " << state.written << " bytes\n" << std::flush;
    *fetched = true;
  }
  return Status();
}
