// The update history: the last-modified text under which each object was
// last taken as changed, kept in a JSON file between runs.
#ifndef LAUNCHER_UPDATE_HISTORY_H_
#define LAUNCHER_UPDATE_HISTORY_H_

#include <map>
#include <string>

#include "base/json.h"
#include "base/status.h"
#include "platform/file_system.h"

// Object key (compared byte for byte) to the value the file gave it. The
// launcher stores only texts; other values are carried from run to run.
using HistoryMap = std::map<std::string, JsonValue>;

// Loads the history file `his`. An empty history when nothing exists at that
// path, or when the file holds just null. Fails with the decoder's message
// when the file does not hold a JSON object (a file that cannot be read
// decodes as empty input).
Status GetHis(FileSystem& fs, const std::string& his, HistoryMap* hismap);

// Writes `hismap` to `his` as one line: the compact JSON object and a line
// feed, unless the file holds exactly those bytes already. The file is
// replaced whole and durably (a link stays a link, the file's permissions
// stay), so a failed write leaves the previous history. Fails with
// "json が書き込めません".
Status SaveHis(FileSystem& fs, const HistoryMap& hismap, const std::string& his);

#endif  // LAUNCHER_UPDATE_HISTORY_H_
