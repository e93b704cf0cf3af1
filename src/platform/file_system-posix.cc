#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "platform/file_system.h"
#include "platform/replacement_names.h"

namespace {

std::string FailureText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The folder part of a path, with its trailing "/" ("" for a bare name).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Flushes a folder, so that a rename in it survives a power cut.
int SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Follows `path` while it is a symbolic link, so that replacing the result
// keeps the link. Folders on the way are left to the system. `*st` receives
// what the result is (false when nothing is there).
bool FollowLinks(std::string* path, struct stat* st) {
  for (int hops = 0; hops < 40; ++hops) {
    if (::lstat(path->c_str(), st) != 0) return false;
    if (!S_ISLNK(st->st_mode)) return true;
    std::string link(static_cast<size_t>(st->st_size) + 1, '\0');
    const ssize_t n = ::readlink(path->c_str(), link.data(), link.size());
    if (n < 0 || static_cast<size_t>(n) >= link.size()) break;
    link.resize(static_cast<size_t>(n));
    *path = link.starts_with('/') ? link : FolderOf(*path) + link;
  }
  return ::stat(path->c_str(), st) == 0;
}

// Renames `from` to `to` unless something is there (errno EEXIST).
int RenameNoReplace(const std::string& from, const std::string& to) {
#ifdef __linux__
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#else
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
#endif
}

class PosixReplacement : public ReplacementFile {
 public:
  // `temp` empty: the target itself is written in place. Without `durable`
  // the new content waits for SyncTree, and `on_commit` is told the file
  // system (device) and folder that hold it.
  PosixReplacement(int fd, std::string temp, std::string target, std::string shown, bool durable,
                   std::function<void(dev_t, const std::string&)> on_commit, bool kept = false,
                   int64_t size = 0)
      : fd_(fd),
        temp_(std::move(temp)),
        target_(std::move(target)),
        shown_(std::move(shown)),
        durable_(durable),
        on_commit_(std::move(on_commit)),
        kept_(kept),
        size_(size) {}

  ~PosixReplacement() override {
    if (!committed_ && !kept_ && !temp_.empty()) ::unlink(temp_.c_str());
    if (fd_ >= 0) ::close(fd_);  // releases the lock after the name is gone
  }

  Status ReadAt(int64_t offset, char* buf, size_t n, size_t* got) override {
    *got = 0;
    while (*got < n) {
      const ssize_t r = ::pread(fd_, buf + *got, n - *got, static_cast<off_t>(offset) + *got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Status::Error(FailureText("read", shown_, errno));
      if (r == 0) break;
      *got += static_cast<size_t>(r);
    }
    return Status();
  }

  Status Flush() override {
    return ::fdatasync(fd_) == 0 ? Status() : Status::Error(FailureText("write", shown_, errno));
  }

  Status SetLength(int64_t length) override {
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      return Status::Error(FailureText("write", shown_, errno));
    }
    std::lock_guard<std::mutex> lock(mu_);
    size_ = length;
    return Status();
  }

  Status KeepAs(const std::string& name) override {
    if (temp_.empty() || committed_) return Status::Error(FailureText("rename", shown_, EINVAL));
    const std::string path = FolderOf(target_) + name;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (RenameNoReplace(temp_, path) == 0) {
        temp_ = path;
        kept_ = true;
        return Status();
      }
      if (errno != EEXIST || attempt > 0) break;
      // Left by a writer that ended: its lock is free.
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (free) ::unlink(path.c_str());
      ::close(fd);
      if (!free) return Status::Error("rename " + path + ": in use", StatusCode::kInUse);
    }
    return Status::Error(FailureText("rename", path, errno));
  }

  void Discard() override {
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
    committed_ = true;  // nothing more to do with it
  }

  Status WriteAt(int64_t offset, std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Status::Error(FailureText("write", shown_, n < 0 ? errno : ENOSPC));
      data.remove_prefix(static_cast<size_t>(n));
      offset += n;
      std::lock_guard<std::mutex> lock(mu_);
      if (offset > size_) size_ = offset;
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
    if (committed_) return Status::Error(FailureText("rename", shown_, EINVAL));
    if (temp_.empty() && ::ftruncate(fd_, size_) != 0) {
      return Status::Error(FailureText("write", shown_, errno));
    }
    if (durable_ && ::fsync(fd_) != 0) return Status::Error(FailureText("write", shown_, errno));
    struct stat st;
    if (!durable_ && ::fstat(fd_, &st) == 0) on_commit_(st.st_dev, FolderOf(target_));
    if (!temp_.empty() && ::rename(temp_.c_str(), target_.c_str()) != 0) {
      return Status::Error(FailureText("rename", shown_, errno));
    }
    committed_ = true;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Status::Error(FailureText("write", shown_, errno));
    if (durable_ && !temp_.empty()) {
      if (const int err = SyncFolder(FolderOf(target_))) {
        return Status::Error(FailureText("write", shown_, err));
      }
    }
    return Status();
  }

 private:
  int fd_;
  std::string temp_, target_, shown_;
  bool durable_;
  std::function<void(dev_t, const std::string&)> on_commit_;
  bool committed_ = false;
  bool kept_;
  std::mutex mu_;
  int64_t size_;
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

// Removes the replacement files of processes that died before committing
// them. A live writer holds a lock on its file, so its files are skipped.
void RemoveLeftovers(const std::string& folder) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    if (!IsReplacementName(e->d_name)) continue;
    const std::string path = folder + e->d_name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held, named;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        ::lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
  ::closedir(dir);
}

// Opens a new, locked replacement file in `folder`. The lock is taken before
// the file is used; a sweeper that removed the name first is noticed (no
// links left) and another name is tried.
int OpenTempFile(const std::string& folder, unsigned mode, std::string* temp, int* err) {
  static std::atomic<unsigned> counter{0};
  static const long pid = static_cast<long>(::getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp = folder + ReplacementName(pid, counter++, ProcessToken());
    const int fd =
        ::open(temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      *err = errno;
      return -1;
    }
    struct stat st;
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    ::close(fd);
  }
  *err = EEXIST;
  return -1;
}

Status SyncFileSystem(const std::string& dir) {
#ifdef __linux__
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::Error(FailureText("sync", dir, errno));
  const int rc = ::syncfs(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Status::Error(FailureText("sync", dir, err));
#else
  (void)dir;
  ::sync();
#endif
  return Status();
}

class PosixFileSystem : public FileSystem {
 public:
  Status ReadFile(const std::string& path, uint64_t max_size, std::string* contents) override {
    contents->clear();
    if (HasNul(path)) return Status::Error(FailureText("open", path, EINVAL));
    // Non-blocking, so that a pipe cannot hold the run; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Status::Error(FailureText("open", path, errno));
    Status status = ReadRegular(fd, path, max_size, contents);
    ::close(fd);
    if (!status.ok()) contents->clear();
    return status;
  }

  bool Exists(const std::string& path) override {
    struct stat st;
    return !HasNul(path) && ::stat(path.c_str(), &st) == 0;
  }

  Status OpenRandomAccess(const std::string& path,
                          std::unique_ptr<RandomAccessFile>* file) override {
    const int fd = HasNul(path) ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Status::Error(FailureText("open", path, HasNul(path) ? EINVAL : errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      const int err = S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? errno : EINVAL;
      ::close(fd);
      return Status::Error(FailureText("read", path, err));
    }
    *file = std::make_unique<PosixRandomAccess>(fd, static_cast<uint64_t>(st.st_size), path);
    return Status();
  }

  Status MakeDirs(const std::string& path, unsigned mode) override {
    if (HasNul(path)) return Status::Error(FailureText("mkdir", path, EINVAL));
    // Back to the deepest folder that exists, then forward making each one:
    // no recursion, so any depth the system accepts works.
    size_t end = path.size();
    while (end > 0) {
      struct stat st;
      const std::string prefix = path.substr(0, end);
      if (::stat(prefix.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return Status::Error(FailureText("mkdir", prefix, ENOTDIR));
        break;
      }
      const size_t slash = path.rfind('/', end - 1);
      end = slash == std::string::npos || slash == 0 ? 0 : slash;
    }
    while (end < path.size()) {
      size_t next = path.find('/', end + 1);
      if (next == std::string::npos) next = path.size();
      const std::string prefix = path.substr(0, next);
      end = next;
      if (prefix.empty() || prefix.back() == '/') continue;
      if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return Status::Error(FailureText("mkdir", prefix, errno));
      }
    }
    return Status();
  }

  Status ListFolder(const std::string& dir, size_t max, std::vector<std::string>* names) override {
    names->clear();
    DIR* d = HasNul(dir) ? nullptr : ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return Status::Error(FailureText("open", dir, HasNul(dir) ? EINVAL : errno));
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (names->size() >= max) break;
      names->push_back(name);
    }
    ::closedir(d);
    return Status();
  }

  // A writer holds a lock on its new file; a file left by one that ended is
  // free, and removed only while its name still names the file locked.
  Status Remove(const std::string& path) override {
    if (HasNul(path)) return Status::Error(FailureText("remove", path, EINVAL));
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Status::Error(FailureText("remove", path, errno));
    struct stat held, named;
    int err = 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return Status::Error("remove " + path + ": in use", StatusCode::kInUse);
    }
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 ||
        named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
      err = ENOENT;
    } else if (S_ISDIR(held.st_mode)) {
      if (::rmdir(path.c_str()) != 0) err = errno;
    } else if (::unlink(path.c_str()) != 0) {
      err = errno;
    }
    ::close(fd);
    return err == 0 ? Status() : Status::Error(FailureText("remove", path, err));
  }

  // One flush of each file system that received a file committed without
  // its own flush: the one holding `dir`, and any other that a symbolic
  // link led a replacement to.
  Status SyncFolder(const std::string& dir) override {
    const int err = HasNul(dir) ? EINVAL : ::SyncFolder(dir);
    return err == 0 ? Status() : Status::Error(FailureText("sync", dir, err));
  }

  Status SyncTree(const std::string& dir) override {
    std::map<dev_t, std::string> others;
    {
      std::lock_guard<std::mutex> lock(mu_);
      others.swap(unflushed_);
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) others.erase(st.st_dev);
    Status status = SyncFileSystem(dir);
    for (const auto& [dev, folder] : others) {
      if (status.ok()) status = SyncFileSystem(folder.empty() ? "." : folder);
    }
    return status;
  }

  Status CreateReplacement(const std::string& path, const ReplaceOptions& options,
                           std::unique_ptr<ReplacementFile>* file) override {
    const std::string& shown = options.shown_name.empty() ? path : options.shown_name;
    if (path.empty() || HasNul(path)) return Status::Error(FailureText("open", shown, ENOENT));
    if (path.back() == '/') return Status::Error("open " + shown + ": is a directory");
    std::string target = path;
    struct stat st;
    const bool exists = FollowLinks(&target, &st);
    if (exists) {
      if (S_ISDIR(st.st_mode)) return Status::Error("open " + shown + ": is a directory");
      // A file without its owner's write permission counts as read-only, as
      // it would on Windows, even for a user who could write it anyway.
      if (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR)) {
        return Status::Error(FailureText("open", shown, EACCES));
      }
    }
    const std::string folder = FolderOf(target);
    SweepOnce(folder);
    if (!options.resume_name.empty())
      return OpenKept(folder + options.resume_name, target, path, st, exists, options, file);
    std::string temp;
    int err = 0;
    // Made with its final bits (the umask applies, as to any new file).
    const unsigned mode = options.mode ? ((*options.mode | 0200) & 0777) : 0666;
    const int fd = OpenTempFile(folder, mode, &temp, &err);
    if (fd < 0) {
      if (exists && (err == EACCES || err == EPERM))
        return OpenInPlace(target, path, shown, options, file);
      return Status::Error(FailureText("open", shown, err));
    }
    if (!options.mode && exists) {
      // Keep what was set up for the file: its owner, where allowed, and its
      // permission bits (never set-ID bits).
      if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not permitted for a plain user; the new file stays the user's own.
      }
      ::fchmod(fd, static_cast<mode_t>(st.st_mode & 0777));
    }
    *file = std::make_unique<PosixReplacement>(fd, temp, target, path, options.durable, OnCommit());
    return Status();
  }

 private:
  static Status ReadRegular(int fd, const std::string& path, uint64_t max_size,
                            std::string* contents) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Status::Error(FailureText("read", path, errno));
    if (S_ISDIR(st.st_mode)) return Status::Error(FailureText("read", path, EISDIR));
    if (!S_ISREG(st.st_mode)) return Status::Error("read " + path + ": not a regular file");
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::Error(FailureText("read", path, errno));
      if (n == 0) return Status();
      if (contents->size() + static_cast<size_t>(n) > max_size) {
        return Status::Error(FailureText("read", path, EFBIG));
      }
      contents->append(buf, static_cast<size_t>(n));
    }
  }

  void SweepOnce(const std::string& folder) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!swept_.insert(folder).second) return;
    }
    RemoveLeftovers(folder);
  }

  // Continues the new file kept at `path` (KeepAs) when no other writer
  // holds it.
  Status OpenKept(const std::string& path, const std::string& target, const std::string& shown,
                  const struct stat& target_st, bool exists, const ReplaceOptions& options,
                  std::unique_ptr<ReplacementFile>* file) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Status::Error(FailureText("open", path, errno));
    struct stat held, named;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return Status::Error("open " + path + ": in use", StatusCode::kInUse);
    }
    // A writer that committed it meanwhile moved the name away from it.
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || ::lstat(path.c_str(), &named) != 0 ||
        named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
      ::close(fd);
      return Status::Error(FailureText("open", path, ENOENT));
    }
    if (options.mode) {
      ::fchmod(fd, static_cast<mode_t>((*options.mode | 0200) & 0777));
    } else if (exists) {
      ::fchmod(fd, static_cast<mode_t>(target_st.st_mode & 0777));
    }
    *file = std::make_unique<PosixReplacement>(fd, path, target, shown, options.durable, OnCommit(),
                                               true, held.st_size);
    return Status();
  }

  // Today's behaviour for a folder that refuses new files: the target is
  // emptied and written where it is.
  Status OpenInPlace(const std::string& target, const std::string& path, const std::string& shown,
                     const ReplaceOptions& options, std::unique_ptr<ReplacementFile>* file) {
    int fd = ::open(target.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return Status::Error(FailureText("open", shown, errno));
    *file = std::make_unique<PosixReplacement>(fd, "", target, path, options.durable, OnCommit());
    return Status();
  }

  std::function<void(dev_t, const std::string&)> OnCommit() {
    return [this](dev_t dev, const std::string& folder) {
      std::lock_guard<std::mutex> lock(mu_);
      unflushed_.emplace(dev, folder);
    };
  }

  std::mutex mu_;
  std::set<std::string> swept_;
  std::map<dev_t, std::string> unflushed_;  // a folder on each file system to flush
};

}  // namespace

FileSystem* FileSystem::Default() {
  static PosixFileSystem fs;
  return &fs;
}
