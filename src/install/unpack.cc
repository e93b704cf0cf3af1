#include "install/unpack.h"

#include <set>

#include "base/path.h"
#include "base/utf8.h"
#include "install/exec.h"

namespace {

constexpr size_t kCopyBuffer = 32 * 1024;

std::string ValidUtf8(const std::string& s) {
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

// Directories this extraction made or found, so each is asked for once.
using KnownDirs = std::set<std::string>;

Status ExtractEntry(FileSystem& fs, ZipArchive& archive, const ZipEntry& entry,
                    const std::string& dest, PathStyle style, KnownDirs& known) {
  std::unique_ptr<EntryReader> reader;
  Status st = archive.OpenEntry(entry, &reader);
  if (!st.ok()) return st;
  const std::string name = ValidUtf8(entry.name);
  // Judged relative to the destination, so a destination of any form works.
  const std::string rel = CleanPath("./" + name, PathStyle::kWindows);
  if (LiesOutside(rel)) {
    return Status::Error("zip: entry \"" + name + "\" would lie outside the destination");
  }
  const std::string fpath = NativeClean(dest + "/" + rel, style);
  const EntryMode mode = ModeOf(entry);
  if (mode.directory) {
    fs.MakeDirs(fpath, 0777);  // a directory that cannot be made is skipped
    return Status();
  }
  const size_t sep = fpath.find_last_of(style == PathStyle::kWindows ? "\\" : "/");
  const std::string parent = sep == std::string::npos ? "" : fpath.substr(0, sep);
  if (!parent.empty() && !known.count(parent)) {
    st = fs.MakeDirs(parent, 0777);
    if (!st.ok()) return st;
    known.insert(parent);
  }
  // Each file is replaced whole, so it is at any moment wholly old or wholly
  // new. The flush waits for the end of the extraction (one SyncTree).
  std::unique_ptr<ReplacementFile> out;
  const ReplaceOptions options{mode.permissions == 0 ? 0666 : mode.permissions, false};
  st = fs.CreateReplacement(fpath, options, &out);
  if (!st.ok()) return st;
  return CopyEntry(*reader, *out);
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

Status Unzip(FileSystem& fs, const std::string& src, const std::string& dest, PathStyle style) {
  std::unique_ptr<ZipArchive> archive;
  Status st = ZipArchive::Open(fs, src, &archive);
  if (!st.ok()) return st;
  KnownDirs known;
  for (const ZipEntry& entry : archive->entries()) {
    st = ExtractEntry(fs, *archive, entry, dest, style, known);
    if (!st.ok()) return st;
  }
  // What the history will record as installed is on disk first.
  return archive->entries().empty() ? Status() : fs.SyncTree(dest);
}

Status UnzipApp(FileSystem& fs, const std::string& zip, PathStyle style) {
  return Unzip(fs, zip, style == PathStyle::kWindows ? ".\\" : "./", style);
}

Status UnpackArchive(Process& process, FileSystem& fs, const std::string& path,
                     const std::string& appos, PathStyle style) {
  if (appos == "MAC") {
    // Like a failed built-in extraction, a failed unzip ends the run before
    // the history records the archive. Status 1 is only a warning.
    int exit_status = 0;
    if (!RunProgram(process, "unzip", {"-o", path}, &exit_status)) {
      return Status::Error("unzip -o " + path + ": the program could not be started");
    }
    if (exit_status >= 2) {
      return Status::Error("unzip -o " + path + ": exit status " + std::to_string(exit_status));
    }
    return Status();
  }
  return UnzipApp(fs, path, style);
}
