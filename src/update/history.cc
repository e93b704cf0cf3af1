#include "update/history.h"

Status GetHis(FileSystem& fs, const std::string& his, HistoryMap* hismap) {
  hismap->clear();
  if (!fs.Exists(his)) return Status();
  // A read failure is not reported by itself: what was read is decoded, and
  // an empty or cut input fails there.
  std::string bytes;
  fs.ReadFile(his, kMaxHistoryBytes, &bytes);
  JsonValue value;
  Status status = DecodeJson(bytes, &value);
  if (!status.ok()) return status;
  if (value.kind == JsonValue::kNull) return Status();
  if (value.kind != JsonValue::kObject) {
    return Status::Error(std::string("json: cannot unmarshal ") + JsonKindName(value.kind) +
                         " into the history, which must be an object");
  }
  *hismap = std::move(value.object);
  return Status();
}

Status SaveHis(FileSystem& fs, const HistoryMap& hismap, const std::string& his) {
  JsonValue value;
  value.kind = JsonValue::kObject;
  value.object = hismap;
  const std::string text = EncodeJson(value) + "\n";
  // An unchanged history is not written again, so a run that changed
  // nothing works on a full or read-only disk.
  std::string old;
  if (fs.ReadFile(his, kMaxHistoryBytes, &old).ok() && old == text) return Status();
  if (!ReplaceWhole(fs, his, text).ok()) return Status::Error("json が書き込めません");
  return Status();
}
