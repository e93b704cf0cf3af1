// The launcher's own process: its environment, its working directory, and the
// programs it starts. Texts are UTF-8; the Windows implementation converts to
// UTF-16 at the system boundary.
#ifndef LAUNCHER_PLATFORM_PROCESS_H_
#define LAUNCHER_PLATFORM_PROCESS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

class Process {
 public:
  virtual ~Process() = default;

  // Reads variable `name`; false when it is not set.
  virtual bool GetEnv(const std::string& name, std::string* value) = 0;

  // Sets variable `name` (an empty value included) for this process and the
  // programs it starts later; false when the system refuses.
  virtual bool SetEnv(const std::string& name, const std::string& value) = 0;

  // Makes `path` the working directory; false on failure, which leaves the
  // working directory as it was.
  virtual bool ChangeDir(const std::string& path) = 0;

  // Whether `path` names a program that can be started: on POSIX a regular
  // file with execute permission, on Windows an existing non-directory.
  virtual bool IsProgramFile(const std::string& path) = 0;

  // Whether `path` names an existing file that is not a folder, startable or
  // not.
  virtual bool IsFile(const std::string& path) { return IsProgramFile(path); }

  // Starts the program file `program` with argument list `args` (args[0] is
  // the program name as the user wrote it), this process's environment and
  // working directory, and the null device as standard input, output and
  // error; it inherits nothing else of this process (no other descriptor or
  // handle). Then waits, without a time limit, until it ends. Once it
  // started, returns success with `*exit_status` set to its exit status (on
  // POSIX, 128 plus the signal's number when a signal ended it); else fails
  // with the system's reason ("Permission denied").
  virtual Status RunAndWait(const std::string& program, const std::vector<std::string>& args,
                            int* exit_status) = 0;

  // The running process. Never null; not owned by the caller.
  static Process* Default();
};

// While it lives, this process may hold as many open files as the system
// lets it (on POSIX the soft limit is raised to the hard one): a signed
// release keeps each fetched file open until the whole release is in. The
// old limit is back when it goes, so a started program inherits it.
// Nothing to do on Windows, whose handles are not so bounded.
class OpenFilesRaised {
 public:
  OpenFilesRaised();
  ~OpenFilesRaised();
  OpenFilesRaised(const OpenFilesRaised&) = delete;
  OpenFilesRaised& operator=(const OpenFilesRaised&) = delete;

 private:
  bool raised_ = false;
  uint64_t soft_ = 0;
};

#endif  // LAUNCHER_PLATFORM_PROCESS_H_
