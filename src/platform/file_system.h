// The file operations the launcher needs, behind one platform-free interface.
// Paths are UTF-8 text; the Windows implementation converts them to UTF-16.
// Failure texts have the form "<operation> <path>: <reason>", the reason being
// the system's own description of the failure.
#ifndef LAUNCHER_PLATFORM_FILE_SYSTEM_H_
#define LAUNCHER_PLATFORM_FILE_SYSTEM_H_

#include <string>

#include "base/status.h"

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Reads the whole file at `path` into `*contents`. Fails with
  // "open <path>: <reason>" or "read <path>: <reason>"; `*contents` then holds
  // what was read before the failure.
  virtual Status ReadFile(const std::string& path, std::string* contents) = 0;

  // The file system of the running process. Never null; not owned by the caller.
  static FileSystem* Default();
};

#endif  // LAUNCHER_PLATFORM_FILE_SYSTEM_H_
