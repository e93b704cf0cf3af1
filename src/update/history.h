// The update history: which last-modified time each object had when a run
// last took it as changed.
#ifndef LAUNCHER_UPDATE_HISTORY_H_
#define LAUNCHER_UPDATE_HISTORY_H_

#include <map>
#include <string>

#include "base/status.h"
#include "platform/file_system.h"

using HistoryMap = std::map<std::string, std::string>;

// Loads the history file `his`; an empty history when there is no such file.
Status GetHis(FileSystem& fs, const std::string& his, HistoryMap* hismap);

// Writes `hismap` to `his`; fails with "json が書き込めません".
Status SaveHis(FileSystem& fs, const HistoryMap& hismap, const std::string& his);

#endif  // LAUNCHER_UPDATE_HISTORY_H_
