#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/file_system.h"

namespace {

std::string FailureText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

class PosixReplacement : public ReplacementFile {
 public:
  PosixReplacement(int fd, std::string temp, std::string target)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}

  ~PosixReplacement() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
  }

  Status WriteAt(int64_t offset, std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Status::Error(FailureText("write", target_, n < 0 ? errno : ENOSPC));
      data.remove_prefix(static_cast<size_t>(n));
      offset += n;
    }
    return Status();
  }

  void StartWriteback(int64_t offset, int64_t length) override {
#ifdef __linux__
    ::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)length;
#endif
  }

  Status Commit() override {
    if (::fsync(fd_) != 0) return Status::Error(FailureText("write", target_, errno));
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Status::Error(FailureText("write", target_, errno));
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      return Status::Error(FailureText("rename", target_, errno));
    }
    committed_ = true;
    return Status();
  }

 private:
  int fd_;
  std::string temp_, target_;
  bool committed_ = false;
};

class PosixRandomAccess : public RandomAccessFile {
 public:
  PosixRandomAccess(int fd, uint64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  ~PosixRandomAccess() override { ::close(fd_); }

  uint64_t Size() const override { return size_; }

  Status ReadAt(uint64_t offset, char* buf, size_t n, size_t* got) override {
    *got = 0;
    while (*got < n) {
      const ssize_t r = ::pread(fd_, buf + *got, n - *got, static_cast<off_t>(offset + *got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Status::Error(FailureText("read", path_, errno));
      if (r == 0) break;
      *got += static_cast<size_t>(r);
    }
    return Status();
  }

 private:
  int fd_;
  uint64_t size_;
  std::string path_;
};

class PosixOutput : public OutputFile {
 public:
  PosixOutput(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixOutput() override { ::close(fd_); }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Status::Error(FailureText("write", path_, n < 0 ? errno : ENOSPC));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status();
  }

 private:
  int fd_;
  std::string path_;
};

class PosixFileSystem : public FileSystem {
 public:
  Status ReadFile(const std::string& path, std::string* contents) override {
    contents->clear();
    const int fd = HasNul(path) ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::Error(FailureText("open", path, HasNul(path) ? EINVAL : errno));
    char buf[65536];
    Status status;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        contents->append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        status = Status::Error(FailureText("read", path, errno));
        break;
      }
    }
    ::close(fd);
    return status;
  }

  bool Exists(const std::string& path) override {
    struct stat st;
    return !HasNul(path) && ::stat(path.c_str(), &st) == 0;
  }

  Status OpenRandomAccess(const std::string& path,
                          std::unique_ptr<RandomAccessFile>* file) override {
    const int fd = HasNul(path) ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::Error(FailureText("open", path, HasNul(path) ? EINVAL : errno));
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
      ::close(fd);
      return Status::Error(FailureText("read", path, err));
    }
    *file = std::make_unique<PosixRandomAccess>(fd, static_cast<uint64_t>(st.st_size), path);
    return Status();
  }

  Status MakeDirs(const std::string& path, unsigned mode) override {
    if (HasNul(path)) return Status::Error(FailureText("mkdir", path, EINVAL));
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      return S_ISDIR(st.st_mode) ? Status() : Status::Error(FailureText("mkdir", path, ENOTDIR));
    }
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      Status parent = MakeDirs(path.substr(0, slash), mode);
      if (!parent.ok()) return parent;
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return Status::Error(FailureText("mkdir", path, errno));
    }
    return Status();
  }

  Status CreateOutput(const std::string& path, unsigned mode,
                      std::unique_ptr<OutputFile>* file) override {
    if (HasNul(path)) return Status::Error(FailureText("open", path, EINVAL));
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Status::Error("open " + path + ": is a directory");
      if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
        return Status::Error(FailureText("open", path, EACCES));
      }
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                          static_cast<mode_t>(mode | 0200));
    if (fd < 0) {
      if (errno == EISDIR) return Status::Error("open " + path + ": is a directory");
      return Status::Error(FailureText("open", path, errno));
    }
    *file = std::make_unique<PosixOutput>(fd, path);
    return Status();
  }

  Status CreateReplacement(const std::string& target,
                           std::unique_ptr<ReplacementFile>* file) override {
    if (target.empty() || HasNul(target)) return Status::Error(FailureText("open", target, ENOENT));
    if (target.back() == '/') return Status::Error(FailureText("open", target, EISDIR));
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Status::Error(FailureText("open", target, EISDIR));
      // A file without its owner's write permission counts as read-only, as
      // it would on Windows, even for a user who could write it anyway.
      if (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR)) {
        return Status::Error(FailureText("open", target, EACCES));
      }
    }
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string temp = dir + ".launcher-" + std::to_string(::getpid()) + "-" +
                               std::to_string(counter++) + ".part";
      const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        *file = std::make_unique<PosixReplacement>(fd, temp, target);
        return Status();
      }
      if (errno != EEXIST) return Status::Error(FailureText("open", target, errno));
    }
    return Status::Error(FailureText("open", target, EEXIST));
  }
};

}  // namespace

FileSystem* FileSystem::Default() {
  static PosixFileSystem fs;
  return &fs;
}
