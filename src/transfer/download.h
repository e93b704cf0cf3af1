// Fetching one object of the bucket into its local file: ranged GetObject
// requests of 5 MiB, up to five at a time, written at their offsets into a
// new file that replaces the local file only when every part arrived.
#ifndef LAUNCHER_TRANSFER_DOWNLOAD_H_
#define LAUNCHER_TRANSFER_DOWNLOAD_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "base/parallel.h"
#include "base/path_style.h"
#include "base/progress.h"
#include "base/status.h"
#include "platform/file_system.h"
#include "s3/s3_client.h"
#include "transfer/range_fetch.h"
#include "transfer/release_stage.h"
#include "transfer/resume.h"

inline constexpr int64_t kPartSize = 5 * 1024 * 1024;
inline constexpr int kParallelParts = 5;

// What a transfer needs. Pointers are borrowed.
struct DownloadServices {
  const S3Services* s3;
  FileSystem* fs;
  std::ostream* out;  // the outcome line
  PathStyle style;
  RequestSlots* slots = nullptr;  // null: no bound besides a transfer's own parts
  Progress* progress = nullptr;   // counts the bytes that arrive, when set
  // A signed release: each object must be what its manifest says (its size,
  // its SHA-256), and a checked new file waits there for the rest of the
  // release instead of replacing its target. Null: no release is checked.
  ReleaseStage* release = nullptr;
};

// The line a finished download prints, whichever way its bytes came:
// "Downloaded file <shown> <bytes> bytes" and a line feed.
std::string DownloadedLine(const std::string& shown, uint64_t bytes);

// The local path of an object key: the key itself, with "/" written as "\"
// in Windows style.
std::string LocalPathFor(const std::string& key, PathStyle style);

// The file a download of `key` writes: its local path, cleaned ("a/../x" is
// "x"); a key ending in a separator stays as it is (and fails as a folder).
std::string LocalFileFor(const std::string& key, PathStyle style);

// Where an object key lands in the application folder: worked out once per
// key and handed down to its download, its kept transfer and the delta.
struct LocalTarget {
  std::string key;
  std::string shown;    // as the outcome lines name it (S3Download's filename)
  std::string file;     // the file written: `shown` cleaned ("a/../x" is "x")
  std::string kept;     // where a transfer of it is kept, beside `file`
  std::string refused;  // why no file of this name may be written, or ""
};

// The target of `key` under the name `shown` (LocalPathFor(key) unless
// S3Download was given another).
LocalTarget TargetFor(const std::string& key, const std::string& shown, PathStyle style);

// The target of `key` under its own local path (LocalPathFor).
inline LocalTarget TargetFor(const std::string& key, PathStyle style) {
  return TargetFor(key, LocalPathFor(key, style), style);
}

// Fetches the target's key into its file (S3Download), continuing `kept`
// (the key's kept transfer, LoadRecord) where it can. `*fetched` tells
// whether the transfer succeeded.
Status Download(const DownloadServices& services, const std::string& bucket,
                const LocalTarget& target, const std::optional<ResumeRecord>& kept, bool* fetched);

// Fetches `s3key` of `sbucket` into `filename` and prints "Downloaded file
// <filename> <n> bytes" or "Failed to download file <error text>". A failed
// transfer leaves the local file as it was and is no failure of this call.
// The new file is made durable by a later FileSystem::SyncTree.
// Fails, before any request, with "Failed to create file" + the file layer's
// text when `filename` cannot be written or lies outside the working
// directory.
Status S3Download(const DownloadServices& services, const std::string& sbucket,
                  const std::string& s3key, const std::string& filename, bool* fetched);

// One object's download in three steps, so that several objects can be in
// flight while their files are replaced, and their outcomes told, in the
// run's order. Dropped before Finish, it leaves the local file as it was
// and removes its new file.
class ObjectDownload {
 public:
  ~ObjectDownload();

  // Checks the target and makes its new file, or takes over the file of
  // `kept` (the key's kept transfer, LoadRecord) when it may be continued;
  // fails as S3Download does before any request. The new file is not
  // flushed when it replaces the old one: the caller makes the run's
  // downloads durable together (FileSystem::SyncTree) before the history
  // names them.
  static Status Start(const DownloadServices& services, const std::string& bucket,
                      const LocalTarget& target, const std::optional<ResumeRecord>& kept,
                      std::unique_ptr<ObjectDownload>* download);

  // Fetches the object into the new file. Any thread; once.
  void Transfer();

  // Makes a running Transfer stop soon (it then fails). Any thread.
  void Cancel();

  // After Transfer: replaces the local file when the transfer succeeded (or,
  // with a release, hands the new file to it) and prints the outcome line.
  // Returns whether it succeeded. An object that is not what the release's
  // manifest says refuses the release.
  bool Finish();

 private:
  struct State;
  explicit ObjectDownload(std::unique_ptr<State> state);
  void DropAbandoned();
  std::unique_ptr<State> state_;
};

#endif  // LAUNCHER_TRANSFER_DOWNLOAD_H_
