// The bucket listing as the checks of a run need it: each key's name and
// last-modified time (whole seconds), held compactly (about the key's length
// plus 16 bytes an entry, without a copy of the rest of the listing), and
// found by name in logarithmic time.
#ifndef LAUNCHER_UPDATE_KEY_INDEX_H_
#define LAUNCHER_UPDATE_KEY_INDEX_H_

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/bucket_object.h"

class KeyIndex {
 public:
  // Adds an entry of the listing, in listing order. An entry without a key
  // is left out (no lookup can find it).
  void Add(const BucketObject& object);

  // Makes the index empty, as after a failed listing.
  void Clear();

  // Finds the first entry (in listing order) whose key is exactly `key`.
  // `*seconds` is its last-modified time, empty when the entry had none.
  // Not safe to call while another thread adds.
  bool Find(std::string_view key, std::optional<int64_t>* seconds) const;

  size_t size() const { return slots_.size(); }

 private:
  // Where a key's bytes are: chunk, offset and length, packed.
  struct Slot {
    uint64_t where;
    int64_t seconds;  // kNoTime when the entry had none
  };
  static constexpr int64_t kNoTime = INT64_MIN;

  std::string_view KeyOf(const Slot& slot) const;
  void SortOnce() const;

  std::vector<std::string> chunks_;  // key bytes; a key never spans two
  std::deque<Slot> slots_;           // in listing order
  bool ordered_ = true;              // keys came in non-decreasing order
  // Slot numbers in key order (stable), made on the first lookup when the
  // keys did not come in order.
  mutable std::vector<uint32_t> by_key_;
  mutable bool sorted_ = false;
};

#endif  // LAUNCHER_UPDATE_KEY_INDEX_H_
