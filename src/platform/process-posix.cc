/*
 * Reads and changes the environment, checks paths, and runs programs to their end through POSIX
 * calls. The single Process object holds no state; what SetEnv and ChangeDir alter belongs to the
 * whole launcher, and programs started later inherit it. RunAndWait gives a program only the null
 * device for its standard streams and blocks until it ends. Separately, OpenFilesRaised lifts the
 * limit on open files for as long as the object lives.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

  // Everything but a directory counts, pipes and devices included, whereas IsProgramFile demands a
  // regular file.
  bool IsFile(const std::string& path) override {
    struct stat st;
    return !HasNul(path) && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }

  Status RunAndWait(const std::string& program, const std::vector<std::string>& args,
                    int* exit_status) override {
    std::vector<char*> argv;
    for (const std::string& a : args) {
      if (HasNul(a)) return Status::Error("an argument holds a NUL byte");
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // Opened here, so that a system without it is told as such rather than
    // as a program that cannot be found.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return Status::Error(std::string("/dev/null: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_adddup2(&actions, null_fd, fd);
    // Nothing else of the launcher's reaches the program: not its S3
    // connections, not a file it was writing.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid;
    // The program is taken as a path, with no search through PATH. The error is the return value,
    // not errno.
    const int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(null_fd);
    if (err != 0) return Status::Error(std::strerror(err));
    // A normal exit gives its own code and a death by signal 128 plus the signal: signal 9 becomes
    // 137. A wait that a signal interrupts is repeated, since the program still runs.
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    *exit_status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return Status();
  }
};

}  // namespace

Process* Process::Default() {
  static PosixProcess process;
  return &process;
}

// Raises the soft limit to the hard one, say from 1024 to 4096, which needs no privilege. If they
// are equal already, nothing changes.
OpenFilesRaised::OpenFilesRaised() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  soft_ = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  raised_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

OpenFilesRaised::~OpenFilesRaised() {
  // Read afresh, so that only the soft limit is put back and the hard one stays as it is now.
  struct rlimit limit;
  if (!raised_ || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = static_cast<rlim_t>(soft_);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}
