/*
 * Encodes, checks, stores and sweeps the records that let a later run continue a transfer. The
 * record's path and the kept file's name both derive from one hash of the key, so either leads to
 * the other, and DecodeRecord refuses a record whose file name does not fit its key. SweepKept
 * works in two passes: first over the records, removing a file before its record, then over the
 * folders, removing kept files that no record vouches for.
 */
#include "transfer/resume.h"

#include <cmath>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "s3/sha256.h"
#include "transfer/download.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Half of the 32-byte SHA-256 gives 32 hex digits, the length KeptFileId looks for.
std::string KeyId(const std::string& key) { return HexOf(Sha256(key).substr(0, 16)); }

// Four parts go into a hex digit, the earliest in its highest bit: parts 0 and 2 of three give 8 |
// 2 = 10, written "a".
std::string BitsText(const std::vector<bool>& bits) {
  std::string out;
  for (size_t i = 0; i < bits.size(); i += 4) {
    int nibble = 0;
    for (size_t b = 0; b < 4; ++b) {
      if (i + b < bits.size() && bits[i + b]) nibble |= 8 >> b;
    }
    out += kHex[nibble];
  }
  return out;
}

bool ReadBits(const std::string& text, size_t count, std::vector<bool>* bits) {
  // Three parts need (3 + 3) / 4 = 1 digit; text of another length is refused.
  if (text.size() != (count + 3) / 4) return false;
  bits->assign(count, false);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return false;
    for (int b = 0; b < 4; ++b) {
      const size_t at = i * 4 + static_cast<size_t>(b);
      const bool set = v & (8 >> b);
      // The last digit can have bits beyond count. They must be zero, so a list of bits has just
      // one accepted text.
      if (at >= count) {
        if (set) return false;
        continue;
      }
      (*bits)[at] = set;
    }
  }
  return true;
}

JsonValue Number(int64_t v) {
  JsonValue n;
  n.kind = JsonValue::kNumber;
  n.number = static_cast<double>(v);
  return n;
}

// A whole number that a double holds exactly.
bool WholeNumber(const JsonValue& v, int64_t* out) {
  // The test is !(x >= 0) rather than x < 0 so that a NaN is refused too. The upper bound is 2^53,
  // past which a double skips whole numbers.
  if (v.kind != JsonValue::kNumber || !(v.number >= 0) || v.number > 9007199254740992.0 ||
      std::floor(v.number) != v.number) {
    return false;
  }
  *out = static_cast<int64_t>(v.number);
  return true;
}

std::string BaseName(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// The id in a kept file's name (".launcher-resume-<id>.part"), or "".
std::string KeptFileId(const std::string& name) {
  constexpr std::string_view kPrefix = ".launcher-resume-", kSuffix = ".part";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) ||
      name.size() != kPrefix.size() + 32 + kSuffix.size()) {
    return "";
  }
  const std::string id = name.substr(kPrefix.size(), 32);
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  }
  return id;
}

// Removes the kept files in `folder` (with its separator, "" for the
// working directory) that no readable record names.
void SweepOrphans(FileSystem& fs, PathStyle style, const std::string& folder) {
  std::vector<std::string> names;
  // The listing takes the folder without its trailing separator; `folder` keeps it for joining
  // with the names.
  const std::string dir = folder.empty() ? "." : folder.substr(0, folder.size() - 1);
  if (!fs.ListFolder(dir, 100000, &names).ok()) return;
  for (const std::string& name : names) {
    const std::string id = KeptFileId(name);
    if (id.empty()) continue;
    const std::string record_path =
        std::string(kResumeFolder) + PathSeparator(style) + id + ".json";
    std::string text;
    ResumeRecord record;
    // The file stays only when its record decodes, lies at the path its own key gives and names
    // this very file. A copy in another folder is therefore an orphan.
    if (fs.ReadFile(record_path, kMaxRecordBytes, &text).ok() && DecodeRecord(text, &record) &&
        RecordPath(record.key, style) == record_path && record.file == folder + name) {
      continue;
    }
    fs.Remove(folder + name);  // one that a live run holds stays
  }
}

// Removes a kept transfer: its file first, so that no file outlives its
// record. A file that a live run is writing is left, and its record too.
void RemoveKept(FileSystem& fs, const std::string& record_path, const ResumeRecord* record) {
  // Null when the record did not decode: the file it meant is unknown here, so only the record
  // goes and the file is left to SweepOrphans.
  if (record) {
    const Status removed = fs.Remove(record->file);
    // Only kInUse keeps the record; after another failure it still goes.
    if (!removed.ok() && removed.code() == StatusCode::kInUse) return;
  }
  fs.Remove(record_path);
}

}  // namespace

std::string KeptFileName(const std::string& key) {
  return ".launcher-resume-" + KeyId(key) + ".part";
}

std::string RecordPath(const std::string& key, PathStyle style) {
  return std::string(kResumeFolder) + PathSeparator(style) + KeyId(key) + ".json";
}

std::string EncodeRecord(const ResumeRecord& r) {
  JsonValue v;
  v.kind = JsonValue::kObject;
  v.object["key"] = JsonValue::String(r.key);
  v.object["etag"] = JsonValue::String(r.etag);
  v.object["size"] = Number(r.size);
  v.object["part_size"] = Number(r.part_size);
  v.object["started"] = Number(r.started);
  v.object["file"] = JsonValue::String(r.file);
  v.object["done"] = JsonValue::String(BitsText(r.done));
  return EncodeJson(v) + "\n";
}

bool DecodeRecord(std::string_view text, ResumeRecord* r) {
  JsonValue v;
  if (!DecodeJson(text, &v).ok() || v.kind != JsonValue::kObject) return false;
  auto text_of = [&](const char* name, std::string* out) {
    auto it = v.object.find(name);
    if (it == v.object.end() || it->second.kind != JsonValue::kString) return false;
    *out = it->second.text;
    return true;
  };
  auto number_of = [&](const char* name, int64_t* out) {
    auto it = v.object.find(name);
    return it != v.object.end() && WholeNumber(it->second, out);
  };
  std::string done;
  if (!text_of("key", &r->key) || !text_of("etag", &r->etag) || !text_of("file", &r->file) ||
      !text_of("done", &done) || !number_of("size", &r->size) ||
      !number_of("part_size", &r->part_size) || !number_of("started", &r->started)) {
    return false;
  }
  // The sweep removes the path a record gives, so the name must be the key's own kept name and the
  // path must not lead out of the working directory.
  if (r->key.empty() || r->etag.empty() || r->size <= 0 || r->part_size <= 0 ||
      BaseName(r->file) != KeptFileName(r->key) || LiesOutside(r->file)) {
    return false;
  }
  // Rounds up: 11 MiB in parts of 5 MiB makes 3. WholeNumber holds both values to 2^53, so the sum
  // cannot overflow.
  const int64_t parts = (r->size + r->part_size - 1) / r->part_size;
  return parts <= static_cast<int64_t>(kMaxRecordBytes) &&
         ReadBits(done, static_cast<size_t>(parts), &r->done);
}

std::optional<ResumeRecord> LoadRecord(FileSystem& fs, PathStyle style, const std::string& key) {
  std::string text;
  ResumeRecord record;
  // The whole key is compared because the path carries only half of its hash.
  if (!fs.ReadFile(RecordPath(key, style), kMaxRecordBytes, &text).ok() ||
      !DecodeRecord(text, &record) || record.key != key) {
    return std::nullopt;
  }
  return record;
}

Status SaveRecord(FileSystem& fs, PathStyle style, const ResumeRecord& record) {
  Status made = fs.MakeDirs(kResumeFolder, 0755);
  if (!made.ok()) return made;
  return ReplaceWhole(fs, RecordPath(record.key, style), EncodeRecord(record));
}

void RemoveRecord(FileSystem& fs, PathStyle style, const std::string& key) {
  fs.Remove(RecordPath(key, style));
}

Status RemoveRecordDurably(FileSystem& fs, PathStyle style, const std::string& key) {
  const std::string path = RecordPath(key, style);
  const Status removed = fs.Remove(path);
  // A removal that fails with nothing at the path counts as success, and no sync is made then.
  if (!removed.ok()) return fs.Exists(path) ? removed : Status();
  return fs.SyncFolder(kResumeFolder);
}

void RemoveEmptyRecordFolder(FileSystem& fs) {
  std::vector<std::string> names;
  // A folder that cannot be listed is left alone, since it is not known to be empty.
  if (fs.Exists(kResumeFolder) && fs.ListFolder(kResumeFolder, 1, &names).ok() && names.empty()) {
    fs.Remove(kResumeFolder);
  }
}

bool KeptTransferFresh(int64_t started, int64_t now) {
  // Both limits are inclusive: a transfer exactly 7 days old, or exactly one day ahead, still
  // passes.
  return started <= now + 24 * 3600 && now - started <= kResumeMaxAgeSeconds;
}

void SweepKept(FileSystem& fs, PathStyle style, const std::set<std::string>& wanted, int64_t now) {
  std::vector<std::string> names;
  // Without a listing the record pass does nothing, but the kept files are still swept below.
  if (!fs.ListFolder(kResumeFolder, 100000, &names).ok()) names.clear();
  for (const std::string& name : names) {
    if (!name.ends_with(".json") || name.starts_with(".")) continue;
    const std::string path = std::string(kResumeFolder) + PathSeparator(style) + name;
    std::string text;
    ResumeRecord record;
    if (!fs.ReadFile(path, kMaxRecordBytes, &text).ok()) continue;
    // A record that lies where its key does not put it counts as unreadable, so the file it names
    // is not removed on its word.
    const bool readable = DecodeRecord(text, &record) && RecordPath(record.key, style) == path;
    if (readable && wanted.count(record.key) && KeptTransferFresh(record.started, now)) {
      continue;
    }
    RemoveKept(fs, path, readable ? &record : nullptr);
  }
  RemoveEmptyRecordFolder(fs);
  // The working directory is swept whatever was wanted. Being a set, this visits a folder shared
  // by several keys once.
  std::set<std::string> folders = {""};
  for (const std::string& key : wanted) folders.insert(FolderPart(LocalFileFor(key, style)));
  for (const std::string& folder : folders) {
    if (!LiesOutside(folder)) SweepOrphans(fs, style, folder);
  }
}
