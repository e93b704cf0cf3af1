#include "install/unpack.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/parallel.h"
#include "base/path.h"
#include "base/utf8.h"
#include "base/windows_names.h"
#include "install/exec.h"

namespace {

constexpr size_t kCopyBuffer = 32 * 1024;
constexpr size_t kParallelMinEntries = 16;
constexpr unsigned kMaxExtractWorkers = 4;

std::string ValidUtf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len;
    if (DecodeUtf8(s, i, &cp, &len)) {
      out.append(s, i, len);
    } else {
      AppendUtf8(0xFFFD, &out);
    }
    i += len;
  }
  return out;
}

// A cleaned path in the native form: both separators split, the style's
// separator joins.
std::string NativeClean(const std::string& path, PathStyle style) {
  std::string clean = CleanPath(path, PathStyle::kWindows);
  if (style == PathStyle::kPosix) {
    for (char& c : clean) {
      if (c == '\\') c = '/';
    }
  }
  return clean;
}

Status CopyEntry(EntryReader& reader, ReplacementFile& out) {
  std::string buf(kCopyBuffer, '\0');
  for (int64_t at = 0;;) {
    size_t got;
    Status st = reader.Read(buf.data(), buf.size(), &got);
    if (!st.ok()) return st;
    if (got == 0) return out.Commit();
    st = out.WriteAt(at, std::string_view(buf.data(), got));
    if (!st.ok()) return st;
    at += static_cast<int64_t>(got);
  }
}

// Directories this extraction made or found, so that most are asked for
// once. It forgets them all when it holds kMaxKnownDirs: an archive of a
// great many folders costs some more requests, not memory without bound.
class KnownDirs {
 public:
  bool Has(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mu_);
    return dirs_.count(dir) > 0;
  }
  void Add(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mu_);
    if (dirs_.size() >= kMaxKnownDirs) dirs_.clear();
    dirs_.insert(dir);
  }

 private:
  static constexpr size_t kMaxKnownDirs = 4096;
  std::mutex mu_;
  std::set<std::string> dirs_;
};

// An entry's name as shown (valid UTF-8) and its path relative to the
// destination, cleaned by the Windows rules on every platform. Made when
// needed, not kept for every entry.
struct EntryPath {
  explicit EntryPath(std::string_view raw)
      : name(ValidUtf8(raw)),
        // Judged relative to the destination, so a destination of any form works.
        rel(CleanPath("./" + name, PathStyle::kWindows)) {}
  std::string name;
  std::string rel;
};

Status ExtractEntry(FileSystem& fs, ZipArchive& archive, const ZipEntry& entry,
                    const std::string& dest, PathStyle style, KnownDirs& known) {
  std::unique_ptr<EntryReader> reader;
  Status st = archive.OpenEntry(entry, &reader);
  if (!st.ok()) return st;
  const EntryPath path(entry.name);
  const std::string& name = path.name;
  const std::string& rel = path.rel;
  if (LiesOutside(rel)) {
    return Status::Error("zip: entry \"" + name + "\" would lie outside the destination");
  }
  if (style == PathStyle::kWindows) {
    const std::string problem = WindowsNameProblem(rel);
    if (!problem.empty()) return Status::Error("zip: entry \"" + name + "\": " + problem);
  }
  const std::string fpath = NativeClean(dest + "/" + rel, style);
  const EntryMode mode = ModeOf(entry);
  if (mode.directory) {
    fs.MakeDirs(fpath, 0777);  // a directory that cannot be made is skipped
    return Status();
  }
  const size_t sep = fpath.find_last_of(style == PathStyle::kWindows ? "\\" : "/");
  const std::string parent = sep == std::string::npos ? "" : fpath.substr(0, sep);
  if (!parent.empty() && !known.Has(parent)) {
    st = fs.MakeDirs(parent, 0777);
    if (!st.ok()) return st;
    known.Add(parent);
  }
  // Each file is replaced whole, so it is at any moment wholly old or wholly
  // new. The flush waits for the end of the extraction (one SyncTree).
  std::unique_ptr<ReplacementFile> out;
  const ReplaceOptions options{mode.permissions == 0 ? 0666 : mode.permissions, false};
  st = fs.CreateReplacement(fpath, options, &out);
  if (!st.ok()) return st;
  return CopyEntry(*reader, *out);
}

// Entries go to several threads when there are many: inflating is most of
// the work and each entry is independent. Archives that name a file twice
// (in any spelling the file system takes for the same file) are extracted
// in order, so the later entry wins as it would alone. Names are told apart
// by a hash of their file key, eight bytes an entry: two names whose hashes
// meet only cost the threads.
int WorkersFor(FileSystem& fs, const ZipArchive& archive) {
  if (archive.size() < kParallelMinEntries) return 1;
  std::vector<uint64_t> keys;
  keys.reserve(archive.size());
  for (size_t i = 0; i < archive.size(); ++i) {
    keys.push_back(std::hash<std::string>()(fs.SameFileKey(EntryPath(archive.name(i)).rel)));
  }
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return 1;
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, kMaxExtractWorkers));
}

// Extracts every entry; returns the failure of the first entry (in archive
// order) that failed. After a failure no further entry is started.
Status ExtractAll(FileSystem& fs, ZipArchive& archive, const std::string& dest, PathStyle style,
                  Progress* progress) {
  KnownDirs known;
  std::mutex mu;
  size_t failed_at = archive.size();
  Status failure;
  ParallelFor(archive.size(), WorkersFor(fs, archive), [&](size_t i) {
    Status st = ExtractEntry(fs, archive, archive.at(i), dest, style, known);
    if (st.ok()) {
      CountDone(progress, 1);
      return true;
    }
    std::lock_guard<std::mutex> lock(mu);
    if (i < failed_at) {
      failed_at = i;
      failure = std::move(st);
    }
    return false;
  });
  return failure;
}

}  // namespace

EntryMode ModeOf(const ZipEntry& e) {
  EntryMode mode{!e.name.empty() && e.name.back() == '/', 0};
  switch (e.creator) {
    case 0:
    case 11:
    case 14:
      mode.directory = mode.directory || (e.external_attrs & 0x10);
      mode.permissions = mode.directory ? 0777 : 0666;
      if (e.external_attrs & 0x01) mode.permissions &= ~0222u;
      break;
    case 3:
    case 19: {
      const unsigned unix_mode = e.external_attrs >> 16;
      mode.directory = mode.directory || (unix_mode & 0xF000) == 0x4000;
      mode.permissions = unix_mode & 0777;
      break;
    }
    default:
      break;
  }
  return mode;
}

Status Unzip(FileSystem& fs, const std::string& src, const std::string& dest, PathStyle style,
             Progress* progress) {
  std::unique_ptr<ZipArchive> archive;
  Status st = ZipArchive::Open(fs, src, &archive);
  if (!st.ok()) return st;
  if (progress) {
    progress->Begin(ProgressView::kUnpack, src, static_cast<int64_t>(archive->size()));
  }
  st = ExtractAll(fs, *archive, dest, style, progress);
  // What the history will record as installed is on disk first.
  if (st.ok() && archive->size() > 0) st = fs.SyncTree(dest);
  if (progress) progress->End();
  return st;
}

Status UnzipApp(FileSystem& fs, const std::string& zip, PathStyle style, Progress* progress) {
  return Unzip(fs, zip, style == PathStyle::kWindows ? ".\\" : "./", style, progress);
}

Status UnpackArchive(Process& process, FileSystem& fs, const std::string& path,
                     const std::string& appos, PathStyle style, Progress* progress) {
  if (appos == "MAC") {
    // Like a failed built-in extraction, a failed unzip ends the run before
    // the history records the archive. Status 1 is only a warning.
    int exit_status = 0;
    const Status started = RunProgram(process, "unzip", {"-o", path}, &exit_status);
    if (!started.ok()) {
      return Status::Error("unzip -o " + path + ": the program could not be started")
          .WithDetail(started.message());
    }
    if (exit_status >= 2) {
      return Status::Error("unzip -o " + path + ": exit status " + std::to_string(exit_status));
    }
    return Status();
  }
  return UnzipApp(fs, path, style, progress);
}
