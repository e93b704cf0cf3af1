/*
 * Keeps files, processes and HTTP answers in memory and logs the calls made, so that tests can set
 * up a situation and inspect what was done. FakeFileSystem serves its `files` map, and a
 * replacement reaches that map only through Commit. ScriptedTransport hands out the answers of
 * `script` in order, one for each Send. FakeS3 ties the transport, file system, environment,
 * sleeping and clock into one set of services.
 */
#include "testing/fakes.h"

#include <algorithm>
#include <chrono>
#include <mutex>

// The limit is inclusive: with max_size 4096, a file of 4096 bytes is read and one of 4097 fails.
// On failure `*contents` is left empty.
Status FakeFileSystem::ReadFile(const std::string& path, uint64_t max_size, std::string* contents) {
  contents->clear();
  auto it = files.find(path);
  if (it == files.end()) return Status::Error("open " + path + ": No such file or directory");
  if (it->second.size() > max_size) return Status::Error("read " + path + ": File too large");
  *contents = it->second;
  return Status();
}

namespace {

// Collects the new contents apart from `files`, so the target keeps its old bytes until Commit. It
// holds a plain pointer to the file system, which must outlive it.
class FakeReplacement : public ReplacementFile {
 public:
  FakeReplacement(FakeFileSystem* fs, std::string target) : fs_(fs), target_(std::move(target)) {}
  Status WriteAt(int64_t offset, std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    const auto at = static_cast<size_t>(offset);
    // Pieces may arrive in any order: 3 bytes written at offset 10 of an empty file make it 13
    // bytes long, the first ten zero until they are written.
    if (content_.size() < at + data.size()) content_.resize(at + data.size());
    content_.replace(at, data.size(), data);
    return Status();
  }
  Status ReadAt(int64_t offset, char* buf, size_t n, size_t* got) override {
    std::lock_guard<std::mutex> lock(mu_);
    const auto at = static_cast<size_t>(offset);
    *got = at >= content_.size() ? 0 : std::min(n, content_.size() - at);
    // std::string::copy throws for a position past the end, so a read there ends with `*got` 0
    // instead.
    if (*got) content_.copy(buf, *got, at);
    return Status();
  }
  Status Flush() override { return Status(); }
  Status SetLength(int64_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    content_.resize(static_cast<size_t>(length));
    return Status();
  }
  // Partial files cannot be kept here, so callers see the failing path.
  Status KeepAs(const std::string&) override { return Status::Error("rename: not kept here"); }
  void Discard() override {}
  // Call this after the last write has returned, as the contents are copied without taking the
  // lock.
  Status Commit() override {
    fs_->files[target_] = content_;
    fs_->commits.push_back(target_);
    return Status();
  }

 private:
  FakeFileSystem* fs_;
  std::string target_;
  std::mutex mu_;
  std::string content_;
};

// Owns a copy of the bytes made at opening, so committing a new file over the same path does not
// change what an open reader sees.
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
  dirs.insert(path);
  return Status();
}

Status FakeFileSystem::SyncTree(const std::string& dir) {
  synced.push_back(dir);
  return Status();
}

// Looks at files only; a folder made with MakeDirs does not exist by this test.
bool FakeFileSystem::Exists(const std::string& path) { return files.count(path) > 0; }

Status FakeFileSystem::ListFolder(const std::string& dir, size_t, std::vector<std::string>*) {
  return Status::Error("open " + dir + ": no such folder");
}

Status FakeFileSystem::Remove(const std::string& path) {
  return files.erase(path) ? Status() : Status::Error("remove " + path + ": no such file");
}

Status FakeFileSystem::CreateReplacement(const std::string& target, const ReplaceOptions& options,
                                         std::unique_ptr<ReplacementFile>* file) {
  // No partial file is ever stored, so asking to resume one fails before the target is looked at.
  if (!options.resume_name.empty()) return Status::Error("open " + options.resume_name + ": none");
  if (read_only.count(target)) return Status::Error("open " + target + ": Permission denied");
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

// The run is recorded and `*status` set even when the start is made to fail; the return value
// tells the two apart.
bool RecordingProcess::RunAndWait(const std::string& program, const std::vector<std::string>& args,
                                  int* status) {
  runs.push_back({program, args});
  *status = exit_status;
  return start_succeeds;
}

Status ScriptedTransport::Send(const HttpRequest& request, HttpResponse* response,
                               const BodySink& on_body, bool* body_started, bool* aborted) {
  requests.push_back(request);
  *response = HttpResponse();
  *body_started = *aborted = false;
  const std::string what = request.method + " \"" + request.url + "\": ";
  // A request beyond the script is still recorded, then fails as if nobody listened, so one
  // request too many shows up in the test.
  if (next_ >= script.size()) return Status::Error(what + "connection refused");
  const Answer& a = script[next_++];
  if (!a.transport_error.empty()) return Status::Error(what + a.transport_error);
  response->status = a.status;
  response->status_text =
      a.status_text.empty() ? std::to_string(a.status) + " Status" : a.status_text;
  response->headers = a.headers;
  // Cuts the body where the connection is to break: with fail_after 10 and a body of 20 bytes, the
  // sink gets 7 bytes, then 3, and the reset follows below. npos leaves the body whole.
  const std::string_view body = std::string_view(a.body).substr(0, a.fail_after);
  // Deliver in small pieces so that streaming consumers see several calls.
  for (size_t at = 0; at < body.size(); at += 7) {
    *body_started = true;
    // A sink that returns false ends the delivery, and `*aborted` separates this from a failure of
    // the connection.
    if (!on_body(body.substr(at, 7))) {
      *aborted = true;
      return Status::Error(what + "write aborted");
    }
  }
  if (a.fail_after != std::string::npos) return Status::Error(what + "connection reset");
  return Status();
}

// The clock starts at the real time but reads local_now at each call, so a test moves time by
// storing to it. The services hold pointers to this object's members, which ties them to its
// lifetime and address.
FakeS3::FakeS3()
    : local_now(std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count()),
      clock([this] { return local_now.load(); }),
      services{&transport,
               [this](const std::string& name) {
                 // Uses find rather than operator[], so asking for an unset variable gives ""
                 // without adding it to `env`.
                 auto it = env.find(name);
                 return it == env.end() ? std::string() : it->second;
               },
               &fs,
               [this](int ms) {
                 // Parts of one download wait from several threads.
                 std::lock_guard<std::mutex> lock(sleeps_mu_);
                 // The wait is only noted, so retries take no real time.
                 sleeps.push_back(ms);
               },
               &clock} {}
