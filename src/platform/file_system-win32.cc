// Win32FileSystem: UTF-16 paths, the system's failure texts, and replacement
// through a new file renamed over its target in one step.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "base/windows_names.h"
#include "platform/file_system.h"
#include "platform/replacement_names.h"
#include "platform/win32_text.h"

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Flushes in flight at once.
constexpr size_t kFlushThreads = 8;
// Attributes under which the system refuses to overwrite a file. Checked by
// the program itself, since not every implementation of the calls enforces
// them.
constexpr DWORD kUnwritable =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
// Attributes of a replaced file that its new content keeps.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string FolderOf(const std::string& path) {
  const size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? "" : path.substr(0, sep + 1);
}

Status Failure(const char* op, const std::string& path, DWORD code) {
  return Status::Error(Win32FailureText(op, path, code));
}

// Reads or writes `n` bytes at `offset` through a synchronous handle; the
// offset travels with the call, so several threads may do this at once.
bool TransferAt(HANDLE h, bool write, uint64_t offset, char* data, size_t n, size_t* done) {
  *done = 0;
  while (*done < n) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset + *done);
    at.OffsetHigh = static_cast<DWORD>((offset + *done) >> 32);
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n - *done, 1u << 30));
    DWORD got = 0;
    const BOOL ok = write ? WriteFile(h, data + *done, want, &got, &at)
                          : ReadFile(h, data + *done, want, &got, &at);
    if (!ok) return !write && GetLastError() == ERROR_HANDLE_EOF;  // a read may end early
    if (got == 0) {
      if (!write) return true;
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    *done += got;
  }
  return true;
}

// Flushes the file at `path` to disk through a handle of its own. Returns 0
// or the failure's code; a file that is gone needs no flush.
//
// A file held without write sharing is no longer the one committed here:
// only a handle opened after the commit can hold it so (a rename over an
// open file is refused), typically another launcher's new file renamed over
// ours and open until its own flush. It is waited for a moment, then left
// to whoever holds it: what stands at the name is whole either way.
DWORD FlushByName(const std::wstring& path) {
  HANDLE h;
  for (int attempt = 0;; ++attempt) {
    h = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION && attempt < 10) {
      Sleep(20);
      continue;
    }
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_SHARING_VIOLATION ? 0 : err;
  }
  const DWORD err = FlushFileBuffers(h) ? 0 : GetLastError();
  CloseHandle(h);
  return err;
}

// Flushes files by name on the system's thread pool (a pool of its own, of
// kFlushThreads threads), so that the flushes of a batch overlap the work
// that makes its next files. Thread-safe.
class FlushPool {
 public:
  FlushPool() {
    pool_ = CreateThreadpool(nullptr);
    if (pool_) {
      SetThreadpoolThreadMaximum(pool_, kFlushThreads);
      SetThreadpoolThreadMinimum(pool_, 1);
    }
    InitializeThreadpoolEnvironment(&environment_);
    if (pool_) SetThreadpoolCallbackPool(&environment_, pool_);
  }

  ~FlushPool() {
    WaitForFlushes();
    DestroyThreadpoolEnvironment(&environment_);
    if (pool_) CloseThreadpool(pool_);
  }

  // Flushes the file at `path` (absolute, WinPath, so that the flush
  // reaches it whatever the working directory is by then): at once, or with
  // `soon` false at the next Drain.
  void Submit(std::wstring path, bool soon) {
    if (!soon) {
      std::lock_guard<std::mutex> lock(mu_);
      deferred_.push_back(std::move(path));
      return;
    }
    Start(std::move(path));
  }

  // Flushes the deferred files and waits until every flush submitted so far
  // has ended; returns the code of the first that failed since the last
  // Drain, or 0.
  DWORD Drain() {
    std::vector<std::wstring> deferred;
    {
      std::lock_guard<std::mutex> lock(mu_);
      deferred.swap(deferred_);
    }
    for (std::wstring& path : deferred) Start(std::move(path));
    WaitForFlushes();
    std::lock_guard<std::mutex> lock(mu_);
    const DWORD failure = failure_;
    failure_ = 0;
    return failure;
  }

 private:
  struct Flush {
    FlushPool* pool;
    std::wstring path;
  };

  static void CALLBACK Run(PTP_CALLBACK_INSTANCE, void* context) {
    std::unique_ptr<Flush> flush(static_cast<Flush*>(context));
    flush->pool->Ended(FlushByName(flush->path));
  }

  void Start(std::wstring path) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++pending_;
    }
    auto flush = std::make_unique<Flush>(Flush{this, std::move(path)});
    if (pool_ && TrySubmitThreadpoolCallback(Run, flush.get(), &environment_)) {
      flush.release();  // the callback owns it now
      return;
    }
    Ended(FlushByName(flush->path));  // no pool: flushed here
  }

  // Counts a flush as ended, with its outcome.
  void Ended(DWORD err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (err != 0 && failure_ == 0) failure_ = err;
    if (--pending_ == 0) idle_.notify_all();
  }

  void WaitForFlushes() {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return pending_ == 0; });
  }

  PTP_POOL pool_ = nullptr;
  TP_CALLBACK_ENVIRON environment_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::vector<std::wstring> deferred_;
  size_t pending_ = 0;  // flushes started, not yet ended
  DWORD failure_ = 0;
};

class Win32Replacement : public ReplacementFile {
 public:
  // `temp` empty: the target itself is written in place. Without
  // `options.durable` the new content is left to `flushes`.
  Win32Replacement(HANDLE h, std::string temp, std::string target, const ReplaceOptions& options,
                   FlushPool* flushes, bool kept = false, int64_t size = 0)
      : h_(h),
        temp_(std::move(temp)),
        target_(std::move(target)),
        options_(options),
        flushes_(flushes),
        keep_temp_(kept),
        size_(size) {}

  ~Win32Replacement() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    if (!committed_ && !keep_temp_ && !temp_.empty()) DeleteFileW(WinPath(temp_).c_str());
  }

  Status ReadAt(int64_t offset, char* buf, size_t n, size_t* got) override {
    if (!TransferAt(h_, false, static_cast<uint64_t>(offset), buf, n, got)) {
      return Failure("read", target_, GetLastError());
    }
    return Status();
  }

  Status Flush() override {
    return FlushFileBuffers(h_) ? Status() : Failure("write", target_, GetLastError());
  }

  Status SetLength(int64_t length) override {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = length;
    if (!SetFileInformationByHandle(h_, FileEndOfFileInfo, &end, sizeof end)) {
      return Failure("write", target_, GetLastError());
    }
    std::lock_guard<std::mutex> lock(mu_);
    size_ = length;
    return Status();
  }

  // Renamed through its own handle (which no other may share for deletion),
  // so no other run can open it between the two names.
  Status KeepAs(const std::string& name) override {
    if (temp_.empty() || committed_) return Failure("rename", target_, ERROR_INVALID_FUNCTION);
    const std::string path = FolderOf(temp_) + name;
    for (int attempt = 0;; ++attempt) {
      const DWORD err = RenameOwnHandle(path);
      if (err == 0) break;
      if ((err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) || attempt > 0) {
        return Failure("rename", path, err);
      }
      // Left by a run that ended; a live writer's open handle keeps it.
      if (!DeleteFileW(WinPath(path).c_str()))
        return Status::Error("rename " + path + ": in use", StatusCode::kInUse);
    }
    temp_ = path;
    keep_temp_ = true;
    return Status();
  }

  void Discard() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    if (!committed_ && !temp_.empty()) DeleteFileW(WinPath(temp_).c_str());
    committed_ = true;
  }

  Status WriteAt(int64_t offset, std::string_view data) override {
    size_t done;
    if (!TransferAt(h_, true, static_cast<uint64_t>(offset), const_cast<char*>(data.data()),
                    data.size(), &done)) {
      return Failure("write", target_, GetLastError());
    }
    std::lock_guard<std::mutex> lock(mu_);
    size_ = std::max<int64_t>(size_, offset + static_cast<int64_t>(data.size()));
    return Status();
  }

  Status Commit() override {
    if (committed_) return Failure("rename", target_, ERROR_INVALID_FUNCTION);
    LARGE_INTEGER end;
    end.QuadPart = size_;
    if (temp_.empty() && (!SetFilePointerEx(h_, end, nullptr, FILE_BEGIN) || !SetEndOfFile(h_))) {
      return Failure("write", target_, GetLastError());
    }
    if (options_.durable && !FlushFileBuffers(h_)) return Failure("write", target_, GetLastError());
    // Renamed while still open: no other run can take it meanwhile. A
    // durable replacement flushes again after the rename, which commits the
    // file system's journal with the new name; the file is in place either
    // way.
    if (!temp_.empty()) {
      const DWORD err = MoveIntoPlace();
      if (err != 0) return Failure("rename", target_, err);
      if (options_.durable) FlushFileBuffers(h_);
    }
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    committed_ = true;
    if (!options_.durable) flushes_->Submit(WinPath(target_), options_.flush_soon);
    return Status();
  }

 private:
  // One rename over the target: a kill at any moment leaves it wholly old
  // or wholly new. The new file first takes what the old one showed of
  // itself (its creation time and the attributes a replacement may keep).
  // A target that cannot be replaced while in use (a running program, which
  // may be renamed) is moved aside under a leftover name, which a later run
  // removes once it is free, and the new file moved in right after.
  DWORD MoveIntoPlace() {
    const std::wstring target = WinPath(target_);
    WIN32_FILE_ATTRIBUTE_DATA old;
    if (GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &old)) TakeOver(old);
    DWORD err = 0;
    for (int attempt = 0;; ++attempt) {
      err = RenameOwnHandle(target_, true);
      if (err == 0) return 0;
      const AfterRenameFailure then = AfterRenameOverFailure(err, attempt);
      if (then == AfterRenameFailure::kFail) return err;
      if (then == AfterRenameFailure::kMoveAside) break;
      Sleep(20 << attempt);
    }
    static std::atomic<unsigned> aside_counter{1u << 30};
    const std::wstring aside =
        WinPath(FolderOf(target_) + ReplacementName(static_cast<long>(GetCurrentProcessId()),
                                                    aside_counter++, ProcessToken()));
    for (int attempt = 0; !MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH);
         ++attempt) {
      err = GetLastError();
      // Gone meanwhile: nothing is left to lose.
      if (err == ERROR_FILE_NOT_FOUND) return RenameOwnHandle(target_, true);
      if (!RetryMoveAside(err, attempt)) return err;
      Sleep(20 << attempt);
    }
    err = RenameOwnHandle(target_, false);
    if (err == 0) {
      DeleteFileW(aside.c_str());  // fails while the old program still runs
      return 0;
    }
    if (!MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
      keep_temp_ = true;  // the old content is aside: keep the new one too
    }
    return err;
  }

  // Gives the open new file the replaced file's creation time and the
  // attributes it may keep.
  void TakeOver(const WIN32_FILE_ATTRIBUTE_DATA& old) {
    FILE_BASIC_INFO info{};
    info.CreationTime.LowPart = old.ftCreationTime.dwLowDateTime;
    info.CreationTime.HighPart = static_cast<LONG>(old.ftCreationTime.dwHighDateTime);
    info.FileAttributes = old.dwFileAttributes & kKeptAttributes;
    if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(h_, FileBasicInfo, &info, sizeof info);
  }

  // Renames the open new file to `path` (absolute), replacing what is there
  // only with `replace`. Returns 0 or the failure's code.
  DWORD RenameOwnHandle(const std::string& path, bool replace = false) {
    const std::wstring wide = WinPath(path);
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + (wide.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
    std::copy(wide.begin(), wide.end(), info->FileName);
    info->FileName[wide.size()] = L'\0';
    if (SetFileInformationByHandle(h_, FileRenameInfo, info, static_cast<DWORD>(buffer.size()))) {
      return 0;
    }
    return GetLastError();
  }

  HANDLE h_;
  std::string temp_, target_;
  ReplaceOptions options_;
  FlushPool* flushes_;
  bool committed_ = false;
  bool keep_temp_;
  std::mutex mu_;
  int64_t size_;
};

class Win32RandomAccess : public RandomAccessFile {
 public:
  Win32RandomAccess(HANDLE h, uint64_t size, std::string path)
      : h_(h), size_(size), path_(std::move(path)) {}
  ~Win32RandomAccess() override { CloseHandle(h_); }

  uint64_t Size() const override { return size_; }

  Status ReadAt(uint64_t offset, char* buf, size_t n, size_t* got) override {
    if (!TransferAt(h_, false, offset, buf, n, got)) return Failure("read", path_, GetLastError());
    return Status();
  }

 private:
  HANDLE h_;
  uint64_t size_;
  std::string path_;
};

// Whether a replacement file of the launcher's stands in the folder of
// `path`.
bool ReplacementBeside(const std::string& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(WinPath(FolderOf(path) + ".launcher-*.part").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

// Opens an existing ordinary file for reading; nothing else (a folder, a
// device, a pipe) is read. A file that another run is replacing is waited
// for (up to a second).
Status OpenForReading(const std::string& path, HANDLE* h, uint64_t* size) {
  const DWORD attrs = GetFileAttributesW(WinPath(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return Status::Error("read " + path + ": is a directory");
  }
  bool looked_again = false;
  for (int attempt = 0;; ++attempt) {
    *h = CreateFileW(WinPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (*h != INVALID_HANDLE_VALUE) break;
    const DWORD err = GetLastError();
    // ReplaceFileW is not one step: while another run replaces the file,
    // its name may briefly name nothing (or a file about to go), and that
    // run's new file stands beside it meanwhile.
    const bool briefly_gone =
        err == ERROR_FILE_NOT_FOUND || err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
    if (!briefly_gone || attempt >= 50) return Failure("open", path, err);
    if (!ReplacementBeside(path)) {
      // The other run may have put its file in place between the two
      // looks: one more look at once.
      if (looked_again) return Failure("open", path, err);
      looked_again = true;
      continue;
    }
    Sleep(20);
  }
  LARGE_INTEGER length;
  if (GetFileType(*h) != FILE_TYPE_DISK || !GetFileSizeEx(*h, &length)) {
    CloseHandle(*h);
    return Status::Error("read " + path + ": not a regular file");
  }
  *size = static_cast<uint64_t>(length.QuadPart);
  return Status();
}

// Whether the process that made a file at `made` still runs as `pid`. The
// id of one that ended may name a process started since, which is not the
// file's writer. One that exists but may not be asked counts as running.
bool WriterRuns(long pid, const FILETIME& made) {
  HANDLE h =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  bool runs = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  FILETIME started, ended, kernel, user;
  if (runs && GetProcessTimes(h, &started, &ended, &kernel, &user) &&
      CompareFileTime(&started, &made) > 0) {
    runs = false;
  }
  CloseHandle(h);
  return runs;
}

// Removes leftovers of earlier runs in `folder`: only files of processes
// that ended (IsLeftover), this process's id reused included. A live writer's new file is safe
// anyway (no delete sharing until it is in place); a program still running from a file moved aside
// keeps it, too.
void RemoveLeftovers(const std::string& folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(WinPath(folder + ".launcher-*.part").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = Narrow(found.cFileName);
    long owner;
    std::string token;
    if (ReplacementOwner(name, &owner, &token) &&
        !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        IsLeftover(owner, token, static_cast<long>(GetCurrentProcessId()), ProcessToken(),
                   [&] { return WriterRuns(owner, found.ftCreationTime); })) {
      DeleteFileW(WinPath(folder + name).c_str());
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

class Win32FileSystem : public FileSystem {
 public:
  Status ReadFile(const std::string& path, uint64_t max_size, std::string* contents) override {
    contents->clear();
    HANDLE h;
    uint64_t size;
    Status st = OpenForReading(path, &h, &size);
    if (!st.ok()) return st;
    if (size > max_size) {
      CloseHandle(h);
      return Failure("read", path, ERROR_FILE_TOO_LARGE);
    }
    contents->resize(static_cast<size_t>(size));
    size_t got;
    const bool ok = TransferAt(h, false, 0, contents->data(), contents->size(), &got);
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) {
      contents->clear();
      return Failure("read", path, err);
    }
    contents->resize(got);
    return Status();
  }

  bool Exists(const std::string& path) override {
    return GetFileAttributesW(WinPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  Status OpenRandomAccess(const std::string& path,
                          std::unique_ptr<RandomAccessFile>* file) override {
    HANDLE h;
    uint64_t size;
    Status st = OpenForReading(path, &h, &size);
    if (!st.ok()) return st;
    *file = std::make_unique<Win32RandomAccess>(h, size, path);
    return Status();
  }

  Status MakeDirs(const std::string& path, unsigned) override {
    // Back to the deepest folder that exists, then forward making each one.
    size_t end = path.size();
    while (end > 0) {
      const std::string prefix = path.substr(0, end);
      const DWORD attrs = GetFileAttributesW(WinPath(prefix).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (!(attrs & FILE_ATTRIBUTE_DIRECTORY))
          return Failure("mkdir", prefix, ERROR_PATH_NOT_FOUND);
        break;
      }
      const size_t sep = path.find_last_of("\\/", end - 1);
      end = sep == std::string::npos || sep == 0 ? 0 : sep;
    }
    while (end < path.size()) {
      size_t next = end + 1;
      while (next < path.size() && !IsSeparator(path[next])) ++next;
      const std::string prefix = path.substr(0, next);
      end = next;
      if (prefix.empty() || IsSeparator(prefix.back()) || prefix.back() == ':') continue;
      if (!CreateDirectoryW(WinPath(prefix).c_str(), nullptr) &&
          GetLastError() != ERROR_ALREADY_EXISTS) {
        return Failure("mkdir", prefix, GetLastError());
      }
    }
    return Status();
  }

  Status ListFolder(const std::string& dir, size_t max, std::vector<std::string>* names) override {
    names->clear();
    WIN32_FIND_DATAW found;
    const std::string folder = dir.empty() || IsSeparator(dir.back()) ? dir : dir + "\\";
    HANDLE search = FindFirstFileW(WinPath(folder + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      return err == ERROR_FILE_NOT_FOUND ? Status() : Failure("open", dir, err);
    }
    do {
      const std::string name = Narrow(found.cFileName);
      if (name == "." || name == "..") continue;
      if (names->size() >= max) break;
      names->push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return Status();
  }

  // A writer's new file is open without delete sharing, so it stays.
  Status Remove(const std::string& path) override {
    const DWORD attrs = GetFileAttributesW(WinPath(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return RemoveDirectoryW(WinPath(path).c_str()) ? Status()
                                                     : Failure("remove", path, GetLastError());
    }
    if (DeleteFileW(WinPath(path).c_str())) return Status();
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION)
      return Status::Error("remove " + path + ": in use", StatusCode::kInUse);
    return Failure("remove", path, err);
  }

  // A folder's entries are flushed through a handle to the folder, which
  // NTFS allows with write access; where the system refuses (another file
  // system, or a program holding the folder open without write sharing),
  // its own journal is all there is, and that is no failure.
  Status SyncFolder(const std::string& dir) override {
    HANDLE h = CreateFileW(WinPath(dir.empty() ? "." : dir).c_str(), GENERIC_WRITE, kShareAll,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION
                 ? Status()
                 : Failure("sync", dir, err);
    }
    const DWORD err = FlushFileBuffers(h) ? 0 : GetLastError();
    CloseHandle(h);
    return err == 0 || err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_FUNCTION
               ? Status()
               : Failure("sync", dir, err);
  }

  // Windows has no flush of a whole tree: the files committed without a
  // flush are flushed on the pool's threads, those asked for soon as soon
  // as they are in place, the rest here; the batch waits for them all.
  Status SyncTree(const std::string& dir) override {
    const DWORD failure = flushes_.Drain();
    return failure == 0 ? Status() : Failure("sync", dir, failure);
  }

  std::string SameFileKey(const std::string& path) override {
    return WindowsSameFileKey(path, [](std::string_view name) {
      std::wstring wide = Widen(name);
      const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                                  static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
      std::wstring upper(static_cast<size_t>(std::max(n, 0)), L'\0');
      LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                    static_cast<int>(wide.size()), upper.data(), n, nullptr, nullptr, 0);
      return Narrow(upper);
    });
  }

  Status CreateReplacement(const std::string& path, const ReplaceOptions& options,
                           std::unique_ptr<ReplacementFile>* file) override {
    const std::string& shown = options.shown_name.empty() ? path : options.shown_name;
    if (path.empty()) return Failure("open", shown, ERROR_PATH_NOT_FOUND);
    if (IsSeparator(path.back())) return Status::Error("open " + shown + ": is a directory");
    const DWORD attrs = GetFileAttributesW(WinPath(path).c_str());
    const bool exists = attrs != INVALID_FILE_ATTRIBUTES;
    if (exists && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return Status::Error("open " + shown + ": is a directory");
    }
    if (exists && (attrs & kUnwritable)) return Failure("open", shown, ERROR_ACCESS_DENIED);
    const std::string folder = FolderOf(path);
    SweepOnce(folder);
    if (!options.resume_name.empty()) {
      // No write or delete sharing: another run cannot write it meanwhile.
      const std::string kept = folder + options.resume_name;
      HANDLE h =
          CreateFileW(WinPath(kept).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_SHARING_VIOLATION)
          return Status::Error("open " + kept + ": in use", StatusCode::kInUse);
        return Failure("open", kept, err);
      }
      LARGE_INTEGER length;
      if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &length)) {
        CloseHandle(h);
        return Failure("open", kept, ERROR_INVALID_FUNCTION);
      }
      *file = std::make_unique<Win32Replacement>(h, kept, path, options, &flushes_, true,
                                                 length.QuadPart);
      return Status();
    }
    static std::atomic<unsigned> counter{0};
    const long pid = static_cast<long>(GetCurrentProcessId());
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string temp = folder + ReplacementName(pid, counter++, ProcessToken());
      // No delete sharing: a sweeping launcher cannot remove it meanwhile.
      HANDLE h = CreateFileW(WinPath(temp).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                             FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        *file = std::make_unique<Win32Replacement>(h, temp, path, options, &flushes_);
        return Status();
      }
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_EXISTS) continue;
      if (exists && err == ERROR_ACCESS_DENIED) return OpenInPlace(path, shown, options, file);
      return Failure("open", shown, err);
    }
    return Failure("open", shown, ERROR_FILE_EXISTS);
  }

 private:
  // A folder that refuses new files: the target is written where it is.
  Status OpenInPlace(const std::string& target, const std::string& shown,
                     const ReplaceOptions& options, std::unique_ptr<ReplacementFile>* file) {
    HANDLE h = CreateFileW(WinPath(target).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Failure("open", shown, GetLastError());
    *file = std::make_unique<Win32Replacement>(h, "", target, options, &flushes_);
    return Status();
  }

  void SweepOnce(const std::string& folder) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!swept_.insert(folder).second) return;
    }
    RemoveLeftovers(folder);
  }

  std::mutex mu_;
  std::set<std::string> swept_;
  FlushPool flushes_;  // of the files committed without a flush
};

}  // namespace

FileSystem* FileSystem::Default() {
  static Win32FileSystem fs;
  return &fs;
}
