// Unpacking ZIP archives into the working directory.
#ifndef LAUNCHER_INSTALL_UNPACK_H_
#define LAUNCHER_INSTALL_UNPACK_H_

#include <string>

#include "base/status.h"
#include "platform/process.h"

// Unpacks the archive at `path` into the working directory: with the external
// "unzip" tool when `appos` is exactly "MAC" (its outcome ignored), else with
// the built-in extraction, whose failure is returned.
Status UnpackArchive(Process& process, const std::string& path, const std::string& appos);

#endif  // LAUNCHER_INSTALL_UNPACK_H_
