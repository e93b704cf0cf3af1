/*
 * Keeps the rules of one download's state: which phase may follow which, which parts are whole,
 * how far the whole-object check has come and what is kept for a later run. PartsVerifier hashes
 * in only parts that PartLedger marks whole, strictly in file order, and takes their lengths from
 * it; Expect must come before the hashing turn. A journal step that does not fit the state returns
 * false and changes nothing.
 */
#include "transfer/transfer_state.h"

#include <algorithm>

bool PhaseMayFollow(TransferPhase from, TransferPhase to) {
  using P = TransferPhase;
  // Decided before the switch, so that kDone may still fail while a second failure is refused.
  if (to == P::kFailed) return from != P::kFailed;
  switch (from) {
    case P::kFirstAnswer:
      return to == P::kStartingOver || to == P::kInTurn || to == P::kParts || to == P::kChecking;
    case P::kStartingOver:
      return to == P::kFirstAnswer;
    case P::kInTurn:
    case P::kParts:
      return to == P::kChecking;
    case P::kChecking:
      return to == P::kDone;
    case P::kDone:
    case P::kFailed:
      return false;
  }
  return false;
}

const char* PhaseName(TransferPhase phase) {
  switch (phase) {
    case TransferPhase::kFirstAnswer:
      return "first answer";
    case TransferPhase::kStartingOver:
      return "starting over";
    case TransferPhase::kInTurn:
      return "parts in turn";
    case TransferPhase::kParts:
      return "parts";
    case TransferPhase::kChecking:
      return "checking";
    case TransferPhase::kDone:
      return "done";
    case TransferPhase::kFailed:
      return "failed";
  }
  return "?";
}

int64_t PartLedger::PartLength(size_t index, int64_t total) {
  // Of 11 MiB, part 2 has min(5, 11 - 10) = 1 MiB. The index must be below PartCount, or the
  // result is zero or negative.
  return std::min(kLedgerPartSize, total - static_cast<int64_t>(index) * kLedgerPartSize);
}

size_t PartLedger::PartCount(int64_t total) {
  // Rounds up; an object of 0 bytes has no parts, so all_done holds as soon as it is started.
  return static_cast<size_t>((total + kLedgerPartSize - 1) / kLedgerPartSize);
}

void PartLedger::Start(int64_t total, const std::vector<bool>& done) {
  total_ = total;
  done_.assign(PartCount(total), false);
  done_count_ = 0;
  written_ = 0;
  if (done.size() != done_.size()) return;
  // MarkDone builds up the count and the bytes along with the bits; it needs total_ for the last
  // part's length, so that is set first.
  for (size_t i = 0; i < done.size(); ++i) {
    if (done[i]) MarkDone(i);
  }
}

void PartLedger::Clear() {
  total_ = -1;
  done_.clear();
  done_count_ = 0;
  written_ = 0;
}

bool PartLedger::MarkDone(size_t index) {
  // A part reported twice must not add its bytes to written_ twice.
  if (index >= done_.size() || done_[index]) return false;
  done_[index] = true;
  ++done_count_;
  written_ += PartLength(index, total_);
  return true;
}

void PartLedger::MarkMissing(size_t index) {
  if (index >= done_.size() || !done_[index]) return;
  done_[index] = false;
  --done_count_;
  written_ -= PartLength(index, total_);
}

std::optional<size_t> PartLedger::FirstMissing() const {
  for (size_t i = 0; i < done_.size(); ++i) {
    if (!done_[i]) return i;
  }
  return std::nullopt;
}

void PartsVerifier::Expect(WholeObjectCheck check) {
  check_ = std::move(check);
  crc_kind_ = CrcKindOf(check_->kind);
  if (!crc_kind_) digest_ = NewDigest(check_->kind);
}

bool PartsVerifier::TakeTurn() {
  if (!check_ || turn_) return false;
  turn_ = true;
  return true;
}

std::optional<size_t> PartsVerifier::Next(const PartLedger& ledger) {
  // Stops at the first part that is not whole, so an empty result can mean waiting as well as
  // finished; Complete tells which.
  while (hashed_ < ledger.count() && ledger.done(hashed_)) {
    auto own = crc_kind_ ? part_crcs_.find(hashed_) : part_crcs_.end();
    // hashed_ does not move here: until PartHashed is called, the same part is named again.
    if (own == part_crcs_.end()) return hashed_;
    // Joins the part's CRC on without its bytes; the length is needed to shift the CRC of what
    // came before.
    crc_ =
        CrcCombine(*crc_kind_, crc_, own->second, PartLedger::PartLength(hashed_, ledger.total()));
    part_crcs_.erase(own);
    ++hashed_;
  }
  return std::nullopt;
}

void PartsVerifier::Hash(std::string_view bytes) {
  if (crc_kind_) {
    crc_ = CrcOf(*crc_kind_, crc_, bytes);
  } else {
    digest_->Update(bytes);
  }
}

std::string PartsVerifier::Result() {
  return crc_kind_ ? CrcBytes(check_->kind, crc_) : digest_->Finish();
}

bool KeptJournal::NameTaken() {
  if (state_ != State::kNew) return false;
  state_ = State::kNamed;
  return true;
}

bool KeptJournal::RecordSaved() {
  switch (state_) {
    case State::kNamed:
      state_ = State::kRecorded;
      return true;
    case State::kContinued:
    case State::kRecorded:
      return true;  // saved again
    // kContinuing is refused too: the first answer must settle it before a save.
    default:
      return false;
  }
}

bool KeptJournal::SameObject() {
  if (state_ != State::kContinuing) return false;
  state_ = State::kContinued;
  return true;
}

bool KeptJournal::RecordRemoved() {
  // Also accepted from kNamed, which it leaves as it is.
  if (!file_kept()) return false;
  state_ = State::kNamed;
  return true;
}

bool KeptJournal::Dropped() {
  // A continued transfer is refused as it stands; it must pass through RecordRemoved to kNamed
  // first.
  if (state_ != State::kNew && state_ != State::kNamed && state_ != State::kRecorded) {
    return false;
  }
  state_ = State::kDropped;
  return true;
}
