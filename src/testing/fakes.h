// In-memory stand-ins for the platform interfaces. They record what the code
// under test did so that tests can assert on it.
#ifndef LAUNCHER_TESTING_FAKES_H_
#define LAUNCHER_TESTING_FAKES_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/process.h"

// Files by exact path. A missing path fails like a missing file on POSIX.
class FakeFileSystem : public FileSystem {
 public:
  Status ReadFile(const std::string& path, std::string* contents) override;

  std::map<std::string, std::string> files;
};

// Records environment changes, directory changes and started programs.
class RecordingProcess : public Process {
 public:
  bool GetEnv(const std::string& name, std::string* value) override;
  bool SetEnv(const std::string& name, const std::string& value) override;
  bool ChangeDir(const std::string& path) override;
  bool IsProgramFile(const std::string& path) override;
  bool RunAndWait(const std::string& program, const std::vector<std::string>& args) override;

  std::map<std::string, std::string> env;
  std::vector<std::string> dirs_entered;
  std::set<std::string> program_files;
  struct Run {
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Run> runs;
};

#endif  // LAUNCHER_TESTING_FAKES_H_
