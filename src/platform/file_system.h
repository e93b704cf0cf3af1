// The file operations the launcher needs, behind one platform-free interface.
// Paths are UTF-8 text; the Windows implementation converts them to UTF-16.
// Failure texts have the form "<operation> <path>: <reason>", the reason being
// the system's own description of the failure.
#ifndef LAUNCHER_PLATFORM_FILE_SYSTEM_H_
#define LAUNCHER_PLATFORM_FILE_SYSTEM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

// A new file that takes the place of its target only when committed, so that
// a failed write leaves the target as it was.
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

  // Flushes the file to disk and moves it over the target.
  virtual Status Commit() = 0;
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

// A file written from its start.
class OutputFile {
 public:
  // Closes the file if Close was not called; a failure to close is dropped.
  virtual ~OutputFile() = default;
  // Appends `data`. Fails with "write <path>: <reason>".
  virtual Status Write(std::string_view data) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Reads the whole file at `path` into `*contents`. Fails with
  // "open <path>: <reason>" or "read <path>: <reason>"; `*contents` then holds
  // what was read before the failure.
  virtual Status ReadFile(const std::string& path, std::string* contents) = 0;

  // Whether the system gives information on `path` (a file, a directory or
  // anything else that exists there).
  virtual bool Exists(const std::string& path) = 0;

  // Starts a replacement for the file at `target`, created in its folder.
  // Fails with "open <target>: <reason>" when the target could not be
  // written: its folder is missing, it is a directory, or it is read-only.
  // The new file is an ordinary, writable file.
  virtual Status CreateReplacement(const std::string& target,
                                   std::unique_ptr<ReplacementFile>* file) = 0;

  // Opens `path` for reading at offsets. Fails with "open <path>: <reason>".
  virtual Status OpenRandomAccess(const std::string& path,
                                  std::unique_ptr<RandomAccessFile>* file) = 0;

  // Creates directory `path` and every missing parent, requesting
  // permission bits `mode`. Fails with "mkdir <dir>: <reason>" naming the
  // directory that could not be made; when an element of the path exists as
  // a file, the reason is the system's "not a directory".
  virtual Status MakeDirs(const std::string& path, unsigned mode) = 0;

  // Opens `path` for writing, created with permission bits `mode` (always
  // writable by its owner) or emptied when present. Other programs may read
  // and write it meanwhile. Fails with "open <path>: <reason>"; the reason is
  // "is a directory" when `path` is one, and a file without its owner's
  // write permission counts as read-only and is refused.
  virtual Status CreateOutput(const std::string& path, unsigned mode,
                              std::unique_ptr<OutputFile>* file) = 0;

  // The file system of the running process. Never null; not owned by the caller.
  static FileSystem* Default();
};

#endif  // LAUNCHER_PLATFORM_FILE_SYSTEM_H_
