// Unpacking ZIP archives into the working directory.
#ifndef LAUNCHER_INSTALL_UNPACK_H_
#define LAUNCHER_INSTALL_UNPACK_H_

#include <string>

#include "base/path_style.h"
#include "base/progress.h"
#include "base/status.h"
#include "install/zip_reader.h"
#include "platform/file_system.h"
#include "platform/process.h"

// Unpacks the archive at `path` into the working directory: with the
// external "unzip -o" when `appos` is exactly "MAC", else with UnzipApp.
// Fails with UnzipApp's failure, or when unzip cannot be started or ends
// with status 2 or higher ("unzip -o <path>: exit status <n>").
// Counts the entries done in `progress` when there is one.
Status UnpackArchive(Process& process, FileSystem& fs, const std::string& path,
                     const std::string& appos, PathStyle style, Progress* progress = nullptr);

// Unzip into the working directory.
Status UnzipApp(FileSystem& fs, const std::string& zip, PathStyle style,
                Progress* progress = nullptr);

// Extracts every entry of the archive `src` below `dest`, in central
// directory order, replacing files of the same names whole (a file is never
// left half written). Stops at the first failure and returns it; what was
// extracted before stays. On success everything extracted is on disk. An
// entry whose path would lie outside `dest` is refused. Entry names that are
// not valid UTF-8 have each stray byte replaced by U+FFFD.
Status Unzip(FileSystem& fs, const std::string& src, const std::string& dest, PathStyle style,
             Progress* progress = nullptr);

// Whether an entry is a directory, and the permission bits its file asks for
// (0 when its creator system has none).
struct EntryMode {
  bool directory;
  unsigned permissions;
};
EntryMode ModeOf(const ZipEntry& entry);

#endif  // LAUNCHER_INSTALL_UNPACK_H_
