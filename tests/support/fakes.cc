/*
 * Keeps a disk in maps, plays scripted answers and notes what the code under test asked for. A
 * replacement file gathers its content in memory of its own and changes the disk's files only in
 * Flush, KeepAs, Discard and Commit, once Step has granted and logged the change. Step counts down
 * steps_left, so a test can cut a run off between two steps and look at what remains in files. A
 * replacement locks its own mutex first and the disk's second; since Step takes the disk's mutex
 * itself, it must be called before that one is locked.
 */
#include "support/fakes.h"

#include <algorithm>
#include <chrono>
#include <mutex>

Status FakeFileSystem::ReadFile(const std::string& path, uint64_t max_size, std::string* contents) {
  contents->clear();
  if (unreadable.count(path)) return Status::Error("open " + path + ": in use", StatusCode::kInUse);
  std::lock_guard<std::mutex> lock(mu);
  auto it = files.find(path);
  if (it == files.end()) return Status::Error("open " + path + ": No such file or directory");
  // A file of exactly max_size bytes still reads; on failure contents stays empty.
  if (it->second.size() > max_size) return Status::Error("read " + path + ": File too large");
  *contents = it->second;
  return Status();
}

namespace {

// Keeps the separator, so a name can be appended directly: "d/a.bin" gives "d/" and "a.bin" gives
// "".
std::string FolderOf(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? "" : path.substr(0, sep + 1);
}

// New content on its way to target_. content_ holds all that was written, while the disk's files
// show only what would survive a kill: nothing until the file is kept under a name, then what was
// last flushed.
class FakeReplacement : public ReplacementFile {
 public:
  FakeReplacement(FakeFileSystem* fs, std::string target, std::string kept = "",
                  std::string content = "")
      : fs_(fs), target_(std::move(target)), kept_(std::move(kept)), content_(std::move(content)) {}
  ~FakeReplacement() override {
    // Only a file that was never kept, committed or discarded is dropped here; a kept one stays on
    // the disk for a later run to continue.
    if (!done_ && kept_.empty()) fs_->Step("drop " + target_);
  }
  Status WriteAt(int64_t offset, std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    const auto at = static_cast<size_t>(offset);
    // Parts may arrive in any order, so a gap is filled with zero bytes: 5 bytes written at offset
    // 5 of an empty file make it 10 long.
    if (content_.size() < at + data.size()) content_.resize(at + data.size());
    content_.replace(at, data.size(), data);
    return Status();
  }
  Status ReadAt(int64_t offset, char* buf, size_t n, size_t* got) override {
    std::lock_guard<std::mutex> lock(mu_);
    const auto at = static_cast<size_t>(offset);
    *got = at >= content_.size() ? 0 : std::min(n, content_.size() - at);
    if (*got) content_.copy(buf, *got, at);
    return Status();
  }
  Status Flush() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!fs_->Step("flush " + (kept_.empty() ? target_ : kept_))) return Killed();
    std::lock_guard<std::mutex> files(fs_->mu);
    // Without a kept name there is no entry to update, though the flush still counts as a step.
    if (!kept_.empty()) fs_->files[kept_] = content_;
    return Status();
  }
  Status SetLength(int64_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    content_.resize(static_cast<size_t>(length));
    return Status();
  }
  // What was flushed of the file goes with its new name; the rest is not
  // yet on disk.
  Status KeepAs(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string path = FolderOf(target_) + name;
    if (fs_->held.count(path))
      return Status::Error("rename " + path + ": in use", StatusCode::kInUse);
    if (!fs_->Step("keep " + path)) return Killed();
    std::lock_guard<std::mutex> files(fs_->mu);
    // Copies the flushed state and not content_, so bytes written since the last flush are missing
    // under the new name.
    fs_->files[path] = kept_.empty() ? "" : fs_->files[kept_];
    // Keeping a file under the name it already has must not erase it.
    if (!kept_.empty() && kept_ != path) fs_->files.erase(kept_);
    kept_ = path;
    return Status();
  }
  void Discard() override {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    // A file never kept has nothing on the disk, so discarding it takes no step.
    if (kept_.empty() || !fs_->Step("remove " + kept_)) return;
    std::lock_guard<std::mutex> files(fs_->mu);
    fs_->files.erase(kept_);
  }
  Status Commit() override {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    // A refused commit leaves both the target's old content and the kept file as they were. A
    // granted one replaces the first and removes the second in a single step, so no kill falls
    // between them.
    if (!fs_->Step("commit " + target_)) return Killed();
    std::lock_guard<std::mutex> files(fs_->mu);
    fs_->files[target_] = content_;
    if (!kept_.empty()) fs_->files.erase(kept_);
    fs_->commits.push_back(target_);
    return Status();
  }

 private:
  Status Killed() { return Status::Error("write " + target_ + ": killed"); }

  FakeFileSystem* fs_;
  std::string target_;
  std::string kept_;  // the name it is kept under, when kept
  std::mutex mu_;
  std::string content_;
  bool done_ = false;
};

// Owns a copy of the content made at opening, so later changes to the disk do not show through it.
class FakeRandomAccess : public RandomAccessFile {
 public:
  explicit FakeRandomAccess(std::string data) : data_(std::move(data)) {}
  uint64_t Size() const override { return data_.size(); }
  Status ReadAt(uint64_t offset, char* buf, size_t n, size_t* got) override {
    *got = offset >= data_.size() ? 0 : std::min<size_t>(n, data_.size() - offset);
    if (*got) data_.copy(buf, *got, offset);
    return Status();
  }

 private:
  std::string data_;
};

}  // namespace

Status FakeFileSystem::OpenRandomAccess(const std::string& path,
                                        std::unique_ptr<RandomAccessFile>* file) {
  auto it = files.find(path);
  if (it == files.end()) return Status::Error("open " + path + ": No such file or directory");
  *file = std::make_unique<FakeRandomAccess>(it->second);
  return Status();
}

Status FakeFileSystem::MakeDirs(const std::string& path, unsigned) {
  // Records just this path, not its parents, and takes no step, so it works even after a kill.
  dirs.insert(path);
  return Status();
}

Status FakeFileSystem::SyncTree(const std::string& dir) {
  synced.push_back(dir);
  return Status();
}

bool FakeFileSystem::Exists(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu);
  return files.count(path) > 0 || dirs.count(path) > 0;
}

// The folder's files and the folders that hold some.
Status FakeFileSystem::ListFolder(const std::string& dir, size_t max,
                                  std::vector<std::string>* names) {
  names->clear();
  std::lock_guard<std::mutex> lock(mu);
  // The empty path and "." both mean the root, where paths carry no prefix.
  const std::string prefix = dir.empty() || dir == "." ? "" : dir + "/";
  std::set<std::string> found;
  for (const auto& [path, content] : files) {
    if (!path.starts_with(prefix)) continue;
    const std::string rest = path.substr(prefix.size());
    // Cuts at the first slash, so listing "d" turns "d/a/x" and "d/a/y" into one "a"; the set
    // merges the two.
    found.insert(rest.substr(0, rest.find('/')));
  }
  // A folder without files is still listed, as empty, if it was made by MakeDirs. The root never
  // fails.
  if (found.empty() && !prefix.empty() && !dirs.count(dir)) {
    return Status::Error("open " + dir + ": No such file or directory");
  }
  for (const std::string& name : found) {
    // Names past max are left out without an error; the set's order decides which ones stay.
    if (names->size() < max) names->push_back(name);
  }
  return Status();
}

Status FakeFileSystem::Remove(const std::string& path) {
  if (held.count(path)) return Status::Error("remove " + path + ": in use", StatusCode::kInUse);
  {
    // This scope releases the mutex before Step locks it again; holding it across the call would
    // deadlock.
    std::lock_guard<std::mutex> lock(mu);
    if (!files.count(path)) {
      // Removing a folder is neither logged nor counted as a step.
      if (!dirs.erase(path)) return Status::Error("remove " + path + ": No such file or directory");
      return Status();
    }
  }
  if (!Step("remove " + path)) return Status::Error("remove " + path + ": killed");
  std::lock_guard<std::mutex> lock(mu);
  files.erase(path);
  return Status();
}

Status FakeFileSystem::SyncFolder(const std::string& dir) {
  return Step("sync " + dir) ? Status() : Status::Error("sync " + dir + ": killed");
}

bool FakeFileSystem::Step(const std::string& what) {
  std::lock_guard<std::mutex> lock(mu);
  // With steps_left at 2, two steps are logged and the third is refused, as is each later one
  // while it stays 0. A negative value is never counted down, so it sets no limit.
  if (steps_left == 0) return false;
  if (steps_left > 0) --steps_left;
  steps.push_back(what);
  return true;
}

Status FakeFileSystem::CreateReplacement(const std::string& target, const ReplaceOptions& options,
                                         std::unique_ptr<ReplacementFile>* file) {
  // Continues a kept file: the replacement starts with the flushed bytes and the same kept name,
  // so further flushes update that entry. It must exist and not be held by another writer.
  if (!options.resume_name.empty()) {
    const std::string kept = FolderOf(target) + options.resume_name;
    if (held.count(kept)) return Status::Error("open " + kept + ": in use", StatusCode::kInUse);
    std::lock_guard<std::mutex> lock(mu);
    auto it = files.find(kept);
    if (it == files.end()) return Status::Error("open " + kept + ": No such file or directory");
    *file = std::make_unique<FakeReplacement>(this, target, kept, it->second);
    return Status();
  }
  if (read_only.count(target)) {
    // The error names the file as the caller wants it shown, if it gave such a name.
    const std::string& shown = options.shown_name.empty() ? target : options.shown_name;
    return Status::Error("open " + shown + ": Permission denied");
  }
  *file = std::make_unique<FakeReplacement>(this, target);
  return Status();
}

bool RecordingProcess::GetEnv(const std::string& name, std::string* value) {
  auto it = env.find(name);
  if (it == env.end()) return false;
  *value = it->second;
  return true;
}

bool RecordingProcess::SetEnv(const std::string& name, const std::string& value) {
  env[name] = value;
  return true;
}

bool RecordingProcess::ChangeDir(const std::string& path) {
  dirs_entered.push_back(path);
  return true;
}

bool RecordingProcess::IsProgramFile(const std::string& path) {
  return program_files.count(path) > 0;
}

Status RecordingProcess::RunAndWait(const std::string& program,
                                    const std::vector<std::string>& args, int* status) {
  // Recorded before the outcome is decided, so a start that fails shows up in runs too.
  runs.push_back({program, args});
  *status = exit_status;
  return start_succeeds ? Status() : Status::Error("Exec format error");
}

Status ScriptedTransport::Serve(const HttpRequest& request, HttpResponse* response,
                                const BodySink& on_body, bool* body_started, bool* aborted) {
  // Requests of several threads (a signed run fetches release.sig beside
  // the listing) are answered one at a time, in the order they come.
  std::lock_guard<std::mutex> lock(mu_.mu);
  // Recorded before the script is consulted, so requests that fail are counted as well.
  requests.push_back(request);
  *response = HttpResponse();
  *body_started = *aborted = false;
  const std::string what = request.method + " \"" + request.url + "\": ";
  if (next_ >= script.size()) return Status::Error(what + "connection refused");
  const Answer& a = script[next_++];
  if (!a.transport_error.empty()) return Status::Error(what + a.transport_error);
  response->status = a.status;
  response->status_text =
      a.status_text.empty() ? std::to_string(a.status) + " Status" : a.status_text;
  response->headers = a.headers;
  // With fail_after at npos this is the whole body; with 3 it is the first three bytes, after
  // which the connection breaks.
  const std::string_view body = std::string_view(a.body).substr(0, a.fail_after);
  // Deliver in small pieces so that streaming consumers see several calls.
  for (size_t at = 0; at < body.size(); at += 7) {
    *body_started = true;
    if (!on_body(body.substr(at, 7))) {
      *aborted = true;
      return Status::Error(what + "write aborted");
    }
  }
  // Reached once the bytes before the break are delivered. With fail_after 0 there are none, so
  // body_started stays false.
  if (a.fail_after != std::string::npos) return Status::Error(what + "connection reset");
  return Status();
}

// The services hold pointers to this object's members and functions that capture this, so they are
// valid only as long as it lives. The clock reads local_now at each call, which lets a test move
// the time.
FakeS3::FakeS3()
    : local_now(std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count()),
      clock([this] { return local_now.load(); }),
      services{&transport,
               [this](const std::string& name) {
                 auto it = env.find(name);
                 // A variable that is not set reads as empty.
                 return it == env.end() ? std::string() : it->second;
               },
               &fs,
               [this](int ms) {
                 // Parts of one download wait from several threads.
                 std::lock_guard<std::mutex> lock(sleeps_mu_);
                 sleeps.push_back(ms);
               },
               &clock,
               &location} {}
