// What a run keeps of a transfer it could not finish, so that a later run
// continues it: the new file under a fixed name beside its target (see
// ReplacementFile::KeepAs), and a record of what the file holds in the
// folder ".launcher-resume" of the working directory, one per key.
#ifndef LAUNCHER_TRANSFER_RESUME_H_
#define LAUNCHER_TRANSFER_RESUME_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/path_style.h"
#include "platform/file_system.h"

inline constexpr char kResumeFolder[] = ".launcher-resume";
// A kept transfer older than this is started afresh.
inline constexpr int64_t kResumeMaxAgeSeconds = 7 * 24 * 3600;
// Records are small (a bit a part); anything larger is not ours.
inline constexpr uint64_t kMaxRecordBytes = 1u << 20;

struct ResumeRecord {
  std::string key;
  std::string etag;        // of the object the parts belong to
  int64_t size = 0;        // the object's length
  int64_t part_size = 0;   // bytes a part (the last may be shorter)
  int64_t started = 0;     // when the transfer began, seconds since 1970
  std::string file;        // the kept file, as the run that kept it named it
  std::vector<bool> done;  // parts that are whole in the file and on disk
};

// The name under which the transfer of `key` keeps its file, beside the
// file's target: ".launcher-resume-<32 hex digits>.part".
std::string KeptFileName(const std::string& key);

// Where the record of `key` is kept.
std::string RecordPath(const std::string& key, PathStyle style);

// The record's JSON form, and its reading: false unless every field is
// there and consistent (a bit for each part of `size`, a kept-file name
// that belongs to `key`).
std::string EncodeRecord(const ResumeRecord& record);
bool DecodeRecord(std::string_view text, ResumeRecord* record);

// Whether a kept transfer begun at `started` may still be continued at
// `now`: begun less than kResumeMaxAgeSeconds ago and not more than a day
// ahead (a clock set back).
bool KeptTransferFresh(int64_t started, int64_t now);

// Reads the record of `key`; none when there is none that reads. A run reads
// it once per key and hands it to the delta and the download.
std::optional<ResumeRecord> LoadRecord(FileSystem& fs, PathStyle style, const std::string& key);

// Replaces the record of its key, durably.
Status SaveRecord(FileSystem& fs, PathStyle style, const ResumeRecord& record);

void RemoveRecord(FileSystem& fs, PathStyle style, const std::string& key);

// Removes the records' folder when it holds nothing: it goes with its last
// record.
void RemoveEmptyRecordFolder(FileSystem& fs);

// Removes the record of `key` and makes that durable, before its kept name
// is given to another file or the kept file changes. Succeeds when there is
// no record; fails when one stays.
Status RemoveRecordDurably(FileSystem& fs, PathStyle style, const std::string& key);

// Removes the kept transfers (file and record) that this run has no use for:
// of a key not in `wanted`, begun more than kResumeMaxAgeSeconds before
// `now` (or in the future), or whose record does not read; then every kept
// file without a readable record of its own in the working directory and
// in the folders of the wanted keys' files. A kept file that another run
// holds stays, and so does its record.
void SweepKept(FileSystem& fs, PathStyle style, const std::set<std::string>& wanted, int64_t now);

#endif  // LAUNCHER_TRANSFER_RESUME_H_
