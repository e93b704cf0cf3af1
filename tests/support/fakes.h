// In-memory stand-ins for the platform interfaces. They record what the code
// under test did so that tests can assert on it.
#ifndef LAUNCHER_SUPPORT_FAKES_H_
#define LAUNCHER_SUPPORT_FAKES_H_

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/http_transport.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "s3/s3_client.h"

// Files by exact path. A missing path fails like a missing file on POSIX.
// `files` is what the disk holds: a new file kept under a name of its own
// (ReplacementFile::KeepAs) shows there what was flushed of it. Every step
// that changes the disk is logged; after `steps_left` of them (when not
// negative) the process counts as killed: later steps change nothing and
// fail.
class FakeFileSystem : public FileSystem {
 public:
  Status ReadFile(const std::string& path, uint64_t max_size, std::string* contents) override;
  bool Exists(const std::string& path) override;
  Status CreateReplacement(const std::string& target, const ReplaceOptions& options,
                           std::unique_ptr<ReplacementFile>* file) override;
  Status OpenRandomAccess(const std::string& path,
                          std::unique_ptr<RandomAccessFile>* file) override;
  Status MakeDirs(const std::string& path, unsigned mode) override;
  Status SyncTree(const std::string& dir) override;
  Status ListFolder(const std::string& dir, size_t max, std::vector<std::string>* names) override;
  Status Remove(const std::string& path) override;
  Status SyncFolder(const std::string& dir) override;

  // Takes one step that changes the disk, logged as `what`; false once the
  // process counts as killed.
  bool Step(const std::string& what);

  std::map<std::string, std::string> files;
  std::set<std::string> held;        // another writer's files: not removed, kept or continued
  std::set<std::string> unreadable;  // reading these fails (held open by another program)
  std::vector<std::string> steps;    // "keep x", "flush x", "commit x", "remove x", "sync x"
  int steps_left = -1;
  std::mutex mu;  // for the steps and the files, which several parts touch
  std::set<std::string> dirs;
  std::set<std::string> read_only;   // replacing these fails
  std::vector<std::string> commits;  // targets, in the order they were committed
  std::vector<std::string> synced;   // SyncTree folders
};

// Records environment changes, directory changes and started programs.
class RecordingProcess : public Process {
 public:
  bool GetEnv(const std::string& name, std::string* value) override;
  bool SetEnv(const std::string& name, const std::string& value) override;
  bool ChangeDir(const std::string& path) override;
  bool IsProgramFile(const std::string& path) override;
  Status RunAndWait(const std::string& program, const std::vector<std::string>& args,
                    int* exit_status) override;

  std::map<std::string, std::string> env;
  std::vector<std::string> dirs_entered;
  std::set<std::string> program_files;
  struct Run {
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Run> runs;
  bool start_succeeds = true;
  int exit_status = 0;  // what every started program ends with
};

// A transport made by a test: Serve answers a request, telling whether the
// body began and whether its receiver stopped it; Send makes the outcome.
class ServingTransport : public HttpTransport {
 public:
  TryOutcome Send(const HttpRequest& request, HttpResponse* response,
                  const BodySink& on_body) final {
    bool body_started = false, aborted = false;
    Status sent = Serve(request, response, on_body, &body_started, &aborted);
    return TryOutcome::Of(std::move(sent), body_started, aborted);
  }
  virtual Status Serve(const HttpRequest& request, HttpResponse* response, const BodySink& on_body,
                       bool* body_started, bool* aborted) = 0;
};

// Answers requests from a script, in order, and records every request. With
// the script used up, every request fails like a refused connection.
class ScriptedTransport : public ServingTransport {
 public:
  struct Answer {
    int status = 200;
    std::string status_text;  // "200 OK" when empty
    HttpHeaders headers;
    std::string body;
    std::string transport_error;            // when set: no answer, this failure
    size_t fail_after = std::string::npos;  // body bytes delivered before a break
  };

  Status Serve(const HttpRequest& request, HttpResponse* response, const BodySink& on_body,
               bool* body_started, bool* aborted) override;

  std::vector<Answer> script;
  std::vector<HttpRequest> requests;

 private:
  // A transport assigned afresh keeps a mutex of its own.
  struct OwnMutex {
    OwnMutex() = default;
    OwnMutex(const OwnMutex&) {}
    OwnMutex& operator=(const OwnMutex&) { return *this; }
    std::mutex mu;
  } mu_;
  size_t next_ = 0;
};

// S3 services over fakes: environment from a map, no waiting, a local clock
// that stands still at `local_now` (the real time when made).
struct FakeS3 {
  FakeS3();

  std::map<std::string, std::string> env;
  FakeFileSystem fs;
  ScriptedTransport transport;
  std::vector<int> sleeps;
  std::atomic<int64_t> local_now;
  ServiceClock clock;
  S3Location location;
  S3Services services;

 private:
  std::mutex sleeps_mu_;
};

#endif  // LAUNCHER_SUPPORT_FAKES_H_
