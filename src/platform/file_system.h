// The file operations the launcher needs, behind one platform-free interface.
// Paths are UTF-8 text; the Windows implementation converts them to UTF-16.
// Failure texts have the form "<operation> <path>: <reason>", the reason being
// the system's own description of the failure.
#ifndef LAUNCHER_PLATFORM_FILE_SYSTEM_H_
#define LAUNCHER_PLATFORM_FILE_SYSTEM_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

// A new file that takes the place of its target only when committed, so that
// a failed or interrupted write leaves the target as it was. The new file is
// made in the target's folder under a name that marks it as the launcher's
// (see FileSystem::CreateReplacement); a process that dies before Commit
// leaves it behind for a later run to remove.
class ReplacementFile {
 public:
  // Without Commit the new file is removed.
  virtual ~ReplacementFile() = default;

  // Writes `data` at byte `offset`. Safe to call from several threads at
  // once for disjoint ranges. Fails with "write <target>: <reason>".
  virtual Status WriteAt(int64_t offset, std::string_view data) = 0;

  // Starts writing the given range to disk in the background, so that
  // Commit has less left to wait for. Only a hint.
  virtual void StartWriteback(int64_t offset, int64_t length) {
    (void)offset;
    (void)length;
  }

  // Reads back what the new file holds at `offset`; `*got` < n only at its
  // end. Fails with "read <target>: <reason>".
  virtual Status ReadAt(int64_t offset, char* buf, size_t n, size_t* got) = 0;

  // Makes the data written so far durable (not the file's name).
  virtual Status Flush() = 0;

  // Sets the new file's length.
  virtual Status SetLength(int64_t length) = 0;

  // Gives the new file the name `name` in its folder and keeps it when this
  // object is dropped without Commit, so that a later run can continue it
  // (ReplaceOptions::resume_name). A file of that name that an ended writer
  // left is replaced; one that a live writer holds makes this fail, and the
  // new file keeps its old name.
  virtual Status KeepAs(const std::string& name) = 0;

  // Removes the new file, kept or not. Nothing is committed afterwards.
  virtual void Discard() = 0;

  // Moves the new file over the target; for a durable replacement it first
  // flushes the file and afterwards the folder, so that the new content is on
  // disk when Commit returns. A target that a running program holds open is
  // replaced too; the program keeps the old content. Call at most once.
  virtual Status Commit() = 0;
};

struct ReplaceOptions {
  // Permission bits of the new file; the owner may always write it. Unset:
  // the bits of the file it replaces (set-ID bits excepted), else the
  // defaults for new files.
  std::optional<unsigned> mode;
  // Whether Commit makes the replacement durable by itself. Callers that
  // replace many files at once turn it off and call SyncTree once instead.
  bool durable = true;
  // Without `durable`, where the system flushes file by file (Windows):
  // start this file's flush in the background as soon as it is in place,
  // rather than in the SyncTree that ends the batch. Worth it when the
  // batch waits on something else (the network), not when it writes more.
  bool flush_soon = false;
  // When set, the new file is the one kept under this name in the target's
  // folder (ReplacementFile::KeepAs), continued with its content rather
  // than made afresh. Fails with "open <that file>: <reason>" when there is
  // none, or when another writer holds it (reason "in use").
  std::string resume_name;
  // How a failure to start the replacement names the target ("open <name>:
  // <reason>"): the caller's spelling of it, when that is not its path
  // (empty: the path).
  std::string shown_name;
};

// A file read at byte offsets.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  virtual uint64_t Size() const = 0;
  // Reads up to `n` bytes at `offset`; `*got` < n only at the end of the file.
  // Fails with "read <path>: <reason>".
  virtual Status ReadAt(uint64_t offset, char* buf, size_t n, size_t* got) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Reads the whole file at `path` into `*contents`. Only a regular file of
  // at most `max_size` bytes is read; anything else (a folder, a pipe, a
  // device) fails at once without blocking. Fails with "open <path>:
  // <reason>" or "read <path>: <reason>"; `*contents` is then empty.
  virtual Status ReadFile(const std::string& path, uint64_t max_size, std::string* contents) = 0;

  // Whether the system gives information on `path` (a file, a directory or
  // anything else that exists there).
  virtual bool Exists(const std::string& path) = 0;

  // Starts a replacement for the file at `target`. A target that is a
  // symbolic link stays one: the file it points to is replaced. Fails with
  // "open <target>: <reason>" when the target could not be written: its
  // folder is missing, it is a directory (reason "is a directory"), or it is
  // read-only (on POSIX: a
  // file without its owner's write permission). Where the folder refuses
  // new files but the target itself is writable, the target is written in
  // place instead. The first replacement in a folder removes what earlier
  // runs that were killed left behind there (never the files of a process
  // that is still writing).
  virtual Status CreateReplacement(const std::string& target, const ReplaceOptions& options,
                                   std::unique_ptr<ReplacementFile>* file) = 0;

  // Opens `path` for reading at offsets. Fails with "open <path>: <reason>".
  virtual Status OpenRandomAccess(const std::string& path,
                                  std::unique_ptr<RandomAccessFile>* file) = 0;

  // Creates directory `path` and every missing parent, requesting
  // permission bits `mode`, at any depth the system accepts. Fails with
  // "mkdir <dir>: <reason>" naming the directory that could not be made;
  // when an element of the path exists as a file, the reason is the system's
  // "not a directory".
  virtual Status MakeDirs(const std::string& path, unsigned mode) = 0;

  // The names in folder `dir` (not "." and ".."), at most `max` of them.
  // Fails with "open <dir>: <reason>".
  virtual Status ListFolder(const std::string& dir, size_t max,
                            std::vector<std::string>* names) = 0;

  // Removes the file at `path`, unless it is a new file that a live writer
  // holds (reason "in use"); an empty folder too. Fails with "remove
  // <path>: <reason>".
  virtual Status Remove(const std::string& path) = 0;

  // Makes every replacement committed so far below folder `dir` durable.
  // Fails with "sync <dir>: <reason>".
  virtual Status SyncTree(const std::string& dir) = 0;

  // Makes the names in folder `dir` durable (a removal, say), as far as the
  // system lets a program do so. Fails with "sync <dir>: <reason>".
  virtual Status SyncFolder(const std::string& dir) = 0;

  // The form under which the system finds the file that relative `path`
  // names: paths with equal keys name one file. Here the path itself; on
  // Windows its elements without trailing dots and blanks, upper-cased by
  // the system's own table.
  virtual std::string SameFileKey(const std::string& path) { return path; }

  // The file system of the running process. Never null; not owned by the caller.
  static FileSystem* Default();
};

// Size limits for the local files the launcher reads whole; far above any
// real configuration, watch list or history.
inline constexpr uint64_t kMaxConfigBytes = 64ull << 20;
inline constexpr uint64_t kMaxWatchListBytes = 64ull << 20;
inline constexpr uint64_t kMaxHistoryBytes = 256ull << 20;

// Replaces the file at `path` whole with `bytes`, durably (a new file moved
// over it once written): on any failure the old content stays. Fails as
// CreateReplacement, WriteAt or Commit does.
inline Status ReplaceWhole(FileSystem& fs, const std::string& path, std::string_view bytes) {
  std::unique_ptr<ReplacementFile> file;
  Status status = fs.CreateReplacement(path, ReplaceOptions{}, &file);
  if (status.ok()) status = file->WriteAt(0, bytes);
  if (status.ok()) status = file->Commit();
  return status;
}

#endif  // LAUNCHER_PLATFORM_FILE_SYSTEM_H_
