// Renewing the application archive by what changed in it: the new archive's
// central directory is read with ranged requests and matched against the
// previous copy's, and the new file is built from the previous copy where
// an entry is unchanged and from ranged requests for the rest.
#ifndef LAUNCHER_TRANSFER_ARCHIVE_DELTA_H_
#define LAUNCHER_TRANSFER_ARCHIVE_DELTA_H_

#include <cstdint>
#include <string>
#include <vector>

#include "install/zip_reader.h"
#include "transfer/download.h"

// Where a stretch of the new archive's bytes comes from.
struct DeltaSegment {
  uint64_t start = 0;  // in the new archive
  uint64_t length = 0;
  bool from_old = false;
  uint64_t old_start = 0;  // in the previous copy, when from_old
};

struct DeltaPlan {
  std::vector<DeltaSegment> segments;  // in order, covering [0, the central directory)
  std::vector<size_t> reused;          // new entries taken from the previous copy
  uint64_t fetched = 0;                // bytes to fetch
};

// Plans the new archive's bytes before its central directory. An entry is
// taken from the previous copy only when a previous entry of the same name
// (the only one of that name) has the same central directory record (name,
// method, flags, CRC-32, sizes, times, attributes; not the offset) and the
// stretch up to the next entry (local header, data, descriptor) has the same
// length. Its local header is fetched when it holds times that the record
// does not show (ZipEntry::local_times) or when the previous copy's does not
// agree with the record (`old_headers_agree`, by previous entry; none given:
// all agree). Without `checked_whole` (no checksum or MD5 of the whole
// object to check the result against) only an entry's data is copied, whose
// CRC-32 is checked, and its local header and descriptor are fetched.
// Everything else is fetched. A copied stretch shorter than `merge_gap`
// between two fetched ones is fetched with them, and fetched stretches are
// cut at `max_fetch` bytes. False when the new archive's entries do not lie
// one after another before its directory.
struct DeltaRules {
  uint64_t merge_gap = 0;
  uint64_t max_fetch = 0;
  bool checked_whole = true;
  std::vector<bool> old_headers_agree;
};
bool PlanDelta(const EntryTable& old_entries, uint64_t old_directory, const EntryTable& new_entries,
               uint64_t new_directory, const DeltaRules& rules, DeltaPlan* plan);

// Renews the target's file, the previous copy of the archive, as above, when
// that costs clearly less than the whole: succeeds once the new file,
// checked whole (against the object's checksum or MD5 ETag, else by every
// reused entry's CRC-32), replaced the previous copy, and sets `*size` to
// its bytes; the caller tells the outcome. Else, having changed nothing (the
// whole object is to be fetched instead), fails with why not: "no previous
// copy: ...", "kept transfer", "over 90%", "answer refused: ...", "check
// failed: ...", "write failed: ...". Its requests are the ranged fetches of
// range_fetch.h, as the download's.
// `kept` is the key's kept transfer (LoadRecord), which is continued instead.
Status FetchArchiveDelta(const DownloadServices& services, const std::string& bucket,
                         const LocalTarget& target, const std::optional<ResumeRecord>& kept,
                         uint64_t* size);

#endif  // LAUNCHER_TRANSFER_ARCHIVE_DELTA_H_
