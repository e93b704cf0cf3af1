/*
 * Packs the keys of a listing end to end into large strings and finds them by binary search. Add
 * appends a key's bytes and a slot with their position, and notes in `ordered_` whether the keys
 * still come sorted. While they do, Find searches the slots themselves; otherwise the first Find
 * after an Add builds `by_key_`, which later lookups reuse.
 */
#include "update/key_index.h"

#include <algorithm>

namespace {

// Keys are stored in chunks of this size, so that the index never holds
// twice its bytes while a growing buffer is copied. A key (at most 1 MiB,
// the limit of a listing's element text) always fits in one.
constexpr size_t kChunkBytes = 4 << 20;
// The 64 bits of `where` leave 20 for the chunk number, above 23 for the offset and 21 for the
// length. Offsets reach at most 2^22, the chunk size; chunks of 8 MiB or more would need more
// offset bits.
constexpr int kOffsetBits = 23, kLengthBits = 21;

}  // namespace

void KeyIndex::Add(const BucketObject& object) {
  if (!object.Key) return;
  const std::string& key = *object.Key;
  if (key.size() >= (size_t{1} << kLengthBits)) return;  // no listing holds such a key
  if (chunks_.empty() || chunks_.back().size() + key.size() > kChunkBytes) {
    chunks_.emplace_back();
    chunks_.back().reserve(kChunkBytes);
  }
  std::string& chunk = chunks_.back();
  // Must be computed before the key is appended, while the chunk's size is still the key's offset.
  // Chunk 1, offset 10 and length 3 give (1 << 44) | (10 << 21) | 3.
  const uint64_t where = (uint64_t{chunks_.size() - 1} << (kOffsetBits + kLengthBits)) |
                         (uint64_t{chunk.size()} << kLengthBits) | key.size();
  chunk += key;
  // Comparing with the last slot alone is enough, as the earlier ones are already in order. Equal
  // keys keep the order; once lost, it returns only with Clear.
  if (!slots_.empty() && ordered_ && KeyOf(slots_.back()) > key) ordered_ = false;
  slots_.push_back({where, object.LastModified ? object.LastModified->seconds : kNoTime});
  sorted_ = false;
}

void KeyIndex::Clear() {
  chunks_.clear();
  slots_.clear();
  by_key_.clear();
  ordered_ = true;
  sorted_ = false;
}

std::string_view KeyIndex::KeyOf(const Slot& slot) const {
  const uint64_t chunk = slot.where >> (kOffsetBits + kLengthBits);
  const uint64_t offset = (slot.where >> kLengthBits) & ((uint64_t{1} << kOffsetBits) - 1);
  const uint64_t length = slot.where & ((uint64_t{1} << kLengthBits) - 1);
  return std::string_view(chunks_[chunk]).substr(offset, length);
}

void KeyIndex::SortOnce() const {
  if (ordered_ || sorted_) return;
  by_key_.resize(slots_.size());
  for (uint32_t i = 0; i < by_key_.size(); ++i) by_key_[i] = i;
  // Stability keeps equal keys in listing order, so the lower bound in Find lands on the first of
  // them.
  std::stable_sort(by_key_.begin(), by_key_.end(),
                   [this](uint32_t a, uint32_t b) { return KeyOf(slots_[a]) < KeyOf(slots_[b]); });
  sorted_ = true;
}

bool KeyIndex::Find(std::string_view key, std::optional<int64_t>* seconds) const {
  SortOnce();
  const Slot* found = nullptr;
  if (ordered_) {
    auto it = std::lower_bound(slots_.begin(), slots_.end(), key,
                               [this](const Slot& s, std::string_view k) { return KeyOf(s) < k; });
    if (it != slots_.end() && KeyOf(*it) == key) found = &*it;
  } else {
    auto it =
        std::lower_bound(by_key_.begin(), by_key_.end(), key,
                         [this](uint32_t i, std::string_view k) { return KeyOf(slots_[i]) < k; });
    if (it != by_key_.end() && KeyOf(slots_[*it]) == key) found = &slots_[*it];
  }
  if (found == nullptr) return false;
  *seconds = found->seconds == kNoTime ? std::nullopt : std::optional<int64_t>(found->seconds);
  return true;
}
