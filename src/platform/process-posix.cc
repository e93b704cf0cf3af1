#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/process.h"

extern char** environ;

namespace {

// A text that the C interfaces would silently cut at a NUL byte.
bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

class PosixProcess : public Process {
 public:
  bool GetEnv(const std::string& name, std::string* value) override {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return false;
    *value = v;
    return true;
  }

  bool SetEnv(const std::string& name, const std::string& value) override {
    if (HasNul(name) || HasNul(value)) return false;
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
  }

  bool ChangeDir(const std::string& path) override {
    return !HasNul(path) && ::chdir(path.c_str()) == 0;
  }

  bool IsProgramFile(const std::string& path) override {
    struct stat st;
    if (HasNul(path) || ::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  }

  bool RunAndWait(const std::string& program, const std::vector<std::string>& args,
                  int* exit_status) override {
    std::vector<char*> argv;
    for (const std::string& a : args) {
      if (HasNul(a)) return false;
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else of the launcher's reaches the program: not its S3
    // connections, not a file it was writing.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid;
    const int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return false;
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    *exit_status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return true;
  }
};

}  // namespace

Process* Process::Default() {
  static PosixProcess process;
  return &process;
}
