// The pieces of one download's state, each with its own rules: where the
// transfer stands (its phase), which parts are whole in the file (the part
// ledger), the check of the whole object (the verifier) and what the file is
// to a later run (the kept-transfer journal). The download holds them under
// one lock; none of them locks.
#ifndef LAUNCHER_TRANSFER_TRANSFER_STATE_H_
#define LAUNCHER_TRANSFER_TRANSFER_STATE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crc.h"
#include "s3/digest.h"
#include "transfer/object_check.h"

// The course of a transfer:
//
//   kFirstAnswer --(a kept transfer meets another object)--> kStartingOver
//   kStartingOver --(its file emptied)--> kFirstAnswer
//   kFirstAnswer --(the length is not told)--> kInTurn
//   kFirstAnswer --(more parts than the first)--> kParts
//   kFirstAnswer, kInTurn, kParts --(every byte came)--> kChecking
//   kChecking --(the length and the check hold)--> kDone
//   any but kFailed --(the first failure)--> kFailed
//
// kDone fails too when the run drops a transfer that ended well.
enum class TransferPhase {
  kFirstAnswer,   // the first request is out: its answer tells the object
  kStartingOver,  // a kept transfer found another object: its file is emptied
  kInTurn,        // the length is not told: parts one after another until one is short
  kParts,         // the missing parts, several at once
  kChecking,      // every byte came: the length and the whole-object check
  kDone,          // the object is whole in the file
  kFailed,        // the first failure is kept; nothing more is fetched
};

// Whether a transfer may go from `from` to `to`.
bool PhaseMayFollow(TransferPhase from, TransferPhase to);

// "first answer", "starting over", ...: for the text of a transition that
// may not be made.
const char* PhaseName(TransferPhase phase);

inline constexpr int64_t kLedgerPartSize = 5 * 1024 * 1024;

// Which parts of an object are whole in the file, and how many of its bytes
// the file holds. Parts are of kLedgerPartSize bytes, the last shorter.
// While the length is not known there are no parts, only bytes.
class PartLedger {
 public:
  // The bytes of part `index` of an object of `total` bytes.
  static int64_t PartLength(size_t index, int64_t total);
  static size_t PartCount(int64_t total);

  // An object of `total` bytes (>= 0) of which the parts `done` are whole
  // (none when empty; a list of another length counts as none).
  void Start(int64_t total, const std::vector<bool>& done = {});
  // Nothing known and nothing counted.
  void Clear();

  bool known() const { return total_ >= 0; }
  int64_t total() const { return total_; }
  size_t count() const { return done_.size(); }
  bool done(size_t index) const { return index < done_.size() && done_[index]; }
  const std::vector<bool>& bits() const { return done_; }
  bool any_done() const { return done_count_ > 0; }
  bool all_done() const { return done_count_ == done_.size(); }
  // Bytes in the file that are the object's.
  int64_t written() const { return written_; }

  // Part `index` is whole: its bytes count. False (and nothing counted)
  // when there is no such part or it was already whole.
  bool MarkDone(size_t index);
  // Part `index` is to be fetched again.
  void MarkMissing(size_t index);
  // Bytes of an object whose length is not known.
  void AddUnknown(int64_t bytes) { written_ += bytes; }
  // The first part not whole, if any.
  std::optional<size_t> FirstMissing() const;

 private:
  int64_t total_ = -1;
  std::vector<bool> done_;
  size_t done_count_ = 0;
  int64_t written_ = 0;
};

// The check of the whole object, fed the parts in file order. A CRC is made
// of the parts' own CRCs, hashed as their bytes arrived; a part that came
// without one (before the check was known, or from an earlier run) and
// every part for a hash is read back by the one thread that holds the
// hashing turn.
class PartsVerifier {
 public:
  void Expect(WholeObjectCheck check);
  bool expected() const { return check_.has_value(); }
  const WholeObjectCheck& check() const { return *check_; }
  std::optional<CrcKind> crc_kind() const { return crc_kind_; }

  // The CRC of part `index`'s bytes as they arrived.
  void PartCrc(size_t index, uint64_t crc) { part_crcs_[index] = crc; }

  // Takes the hashing turn; false when another thread has it or there is
  // nothing to check.
  bool TakeTurn();
  // With the turn: hashes in the parts whose own CRC is known, in order, and
  // returns the next whole part that must be read back, if any.
  std::optional<size_t> Next(const PartLedger& ledger);
  // With the turn: bytes of the part Next named, in order (no lock needed:
  // no other thread hashes).
  void Hash(std::string_view bytes);
  // With the turn: that part is hashed in.
  void PartHashed() { ++hashed_; }
  void EndTurn() { turn_ = false; }

  // Every part of the ledger hashed in.
  bool Complete(const PartLedger& ledger) const { return hashed_ == ledger.count(); }
  // What the bytes hashed in give, to compare with check().expected.
  std::string Result();

 private:
  std::optional<WholeObjectCheck> check_;
  std::unique_ptr<StreamDigest> digest_;  // a hash
  std::optional<CrcKind> crc_kind_;       // a CRC
  uint64_t crc_ = 0;                      // of the parts hashed in
  std::map<size_t, uint64_t> part_crcs_;  // of parts whole, not yet hashed in
  size_t hashed_ = 0;
  bool turn_ = false;
};

// What the new file is to a later run: its kept name and its record.
//
//   kNew ----------(kept name taken)-------------> kNamed
//   kNamed --------(record saved)----------------> kRecorded
//   kContinuing ---(first answer: the same object)-> kContinued
//   kContinuing ---(the object changed)----------> kNamed (record removed)
//   kContinued, kRecorded --(a save failed)------> kNamed (record removed)
//   kNew, kNamed, kRecorded --(abandoned)--------> kDropped (file and record gone)
//
// A continued transfer whose record is saved again stays kContinued: the
// earlier run's transfer, which an abandoned run leaves as it found it.
class KeptJournal {
 public:
  enum class State {
    kNew,         // a new file of this run, nothing of it kept
    kContinuing,  // an earlier run's kept file and record; the first answer decides
    kContinued,   // that transfer goes on, file and record true to each other
    kNamed,       // the file has its kept name, no record of it
    kRecorded,    // this run's file under its kept name, a record true to it
    kDropped,     // abandoned: nothing of this run's is left
  };

  explicit KeptJournal(State start = State::kNew) : state_(start) {}
  State state() const { return state_; }

  // The transitions above; each returns false, changing nothing, when made
  // from a state it does not leave.
  bool NameTaken();
  bool RecordSaved();
  bool SameObject();
  bool RecordRemoved();
  bool Dropped();

  bool continuing() const { return state_ == State::kContinuing; }
  bool continued() const { return state_ == State::kContinuing || state_ == State::kContinued; }
  bool file_kept() const { return state_ != State::kNew && state_ != State::kDropped; }
  bool record_saved() const {
    return state_ == State::kContinuing || state_ == State::kContinued ||
           state_ == State::kRecorded;
  }

 private:
  State state_;
};

#endif  // LAUNCHER_TRANSFER_TRANSFER_STATE_H_
