#include "update/history.h"

// The history file is not kept yet: every run starts with an empty history.
Status GetHis(FileSystem&, const std::string&, HistoryMap* hismap) {
  hismap->clear();
  return Status();
}

Status SaveHis(FileSystem&, const HistoryMap&, const std::string& his) {
  if (his.empty()) return Status::Error("json が書き込めません");
  return Status();
}
