#include "update/check.h"

Status CheckNew(const std::string& skey, const std::vector<BucketObject>& keys, HistoryMap&,
                const std::string&, std::ostream& out, bool* changed) {
  out << "skey " << skey << "\n" << std::flush;
  *changed = false;
  for (const BucketObject& object : keys) {
    if (object.Key == skey) return Status();
  }
  return Status::Error(skey + "がBucketに見つかりません");
}

Status CheckWatch(FileSystem& fs, const std::string& watch, const std::vector<BucketObject>&,
                  HistoryMap&, const std::string&, std::ostream&) {
  std::string contents;
  if (!fs.ReadFile(watch, &contents).ok()) return Status::Error(watch + "が読めません");
  return Status();
}
