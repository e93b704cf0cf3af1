#include "transfer/transfer_state.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace {

using P = TransferPhase;

std::string DigestOf(DigestKind kind, std::string_view data) {
  std::unique_ptr<StreamDigest> digest = NewDigest(kind);
  digest->Update(data);
  return digest->Finish();
}

// The course, move by move: what is drawn is allowed, nothing else.
TEST(TransferPhaseTest, OnlyTheDrawnMovesAreAllowed) {
  const std::set<std::pair<P, P>> allowed = {
      {P::kFirstAnswer, P::kStartingOver},
      {P::kStartingOver, P::kFirstAnswer},
      {P::kFirstAnswer, P::kInTurn},
      {P::kFirstAnswer, P::kParts},
      {P::kFirstAnswer, P::kChecking},
      {P::kInTurn, P::kChecking},
      {P::kParts, P::kChecking},
      {P::kChecking, P::kDone},
      {P::kFirstAnswer, P::kFailed},
      {P::kStartingOver, P::kFailed},
      {P::kInTurn, P::kFailed},
      {P::kParts, P::kFailed},
      {P::kChecking, P::kFailed},
      {P::kDone, P::kFailed},
  };
  const P all[] = {P::kFirstAnswer, P::kStartingOver, P::kInTurn, P::kParts,
                   P::kChecking,    P::kDone,         P::kFailed};
  for (P from : all) {
    for (P to : all) {
      EXPECT_EQ(PhaseMayFollow(from, to), allowed.count({from, to}) > 0)
          << PhaseName(from) << " -> " << PhaseName(to);
    }
  }
}

// The bytes counted are always those of the whole parts.
TEST(PartLedgerTest, WrittenIsTheWholePartsBytes) {
  const int64_t total = 2 * kLedgerPartSize + 10;
  PartLedger ledger;
  EXPECT_FALSE(ledger.known());
  EXPECT_FALSE(ledger.MarkDone(0));  // no parts before the length is known
  ledger.Start(total);
  EXPECT_EQ(ledger.count(), 3u);
  EXPECT_TRUE(ledger.MarkDone(2));
  EXPECT_EQ(ledger.written(), 10);
  EXPECT_FALSE(ledger.MarkDone(2));  // counted once
  EXPECT_FALSE(ledger.MarkDone(3));  // no such part
  EXPECT_EQ(ledger.written(), 10);
  EXPECT_EQ(ledger.FirstMissing(), std::optional<size_t>(0));
  EXPECT_TRUE(ledger.MarkDone(0));
  EXPECT_TRUE(ledger.MarkDone(1));
  EXPECT_TRUE(ledger.all_done());
  EXPECT_EQ(ledger.written(), total);
  EXPECT_EQ(ledger.FirstMissing(), std::nullopt);
  ledger.MarkMissing(2);
  EXPECT_EQ(ledger.written(), total - 10);
  // Continuing: the kept parts count; a list of another length counts none.
  ledger.Start(total, {true, false, true});
  EXPECT_EQ(ledger.written(), kLedgerPartSize + 10);
  ledger.Start(total, {true, true});
  EXPECT_EQ(ledger.written(), 0);
  EXPECT_FALSE(ledger.any_done());
  ledger.Start(0);
  EXPECT_TRUE(ledger.all_done());  // an empty object has no part to wait for
  ledger.Clear();
  ledger.AddUnknown(7);
  EXPECT_EQ(ledger.written(), 7);
}

// Parts hashed in file order make the whole object's CRC, whether their own
// CRCs came with them or their bytes are read back; a hash reads every part.
TEST(PartsVerifierTest, PartsInAnyOrderMakeTheWhole) {
  std::string object(2 * kLedgerPartSize + 1234, '\0');
  for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>(i * 7 + i / 4099);
  const auto part = [&](size_t i) {
    return std::string_view(object).substr(i * kLedgerPartSize,
                                           PartLedger::PartLength(i, object.size()));
  };
  for (DigestKind kind : {DigestKind::kCrc64Nvme, DigestKind::kSha256}) {
    PartsVerifier verifier;
    verifier.Expect(WholeObjectCheck{kind, "check", DigestOf(kind, object), ""});
    PartLedger ledger;
    ledger.Start(static_cast<int64_t>(object.size()));
    // Parts 2 and 1 arrive with their CRCs; part 0, the first, without.
    const std::optional<CrcKind> crc = verifier.crc_kind();
    EXPECT_EQ(crc.has_value(), kind == DigestKind::kCrc64Nvme);
    for (size_t i : {2, 1}) {
      if (crc) verifier.PartCrc(i, CrcOf(*crc, 0, part(i)));
      ledger.MarkDone(i);
    }
    ASSERT_TRUE(verifier.TakeTurn());
    EXPECT_FALSE(verifier.TakeTurn());               // one thread at a time
    EXPECT_EQ(verifier.Next(ledger), std::nullopt);  // part 0 is not here yet
    ledger.MarkDone(0);
    std::vector<size_t> read_back;
    while (const std::optional<size_t> next = verifier.Next(ledger)) {
      read_back.push_back(*next);
      verifier.Hash(part(*next));
      verifier.PartHashed();
    }
    verifier.EndTurn();
    const std::vector<size_t> want = crc ? std::vector<size_t>{0} : std::vector<size_t>{0, 1, 2};
    EXPECT_EQ(read_back, want);
    EXPECT_TRUE(verifier.Complete(ledger));
    EXPECT_EQ(verifier.Result(), DigestOf(kind, object));
  }
}

// Each move of the journal starts where the drawing says; elsewhere it
// changes nothing.
TEST(KeptJournalTest, MovesOnlyFromTheirStates) {
  using S = KeptJournal::State;
  const S all[] = {S::kNew, S::kContinuing, S::kContinued, S::kNamed, S::kRecorded, S::kDropped};
  const struct {
    const char* name;
    bool (KeptJournal::*move)();
    std::set<std::pair<S, S>> moves;  // from, to
  } cases[] = {
      {"name taken", &KeptJournal::NameTaken, {{S::kNew, S::kNamed}}},
      {"record saved",
       &KeptJournal::RecordSaved,
       {{S::kNamed, S::kRecorded}, {S::kRecorded, S::kRecorded}, {S::kContinued, S::kContinued}}},
      {"same object", &KeptJournal::SameObject, {{S::kContinuing, S::kContinued}}},
      {"record removed",
       &KeptJournal::RecordRemoved,
       {{S::kContinuing, S::kNamed},
        {S::kContinued, S::kNamed},
        {S::kRecorded, S::kNamed},
        {S::kNamed, S::kNamed}}},
      {"dropped",
       &KeptJournal::Dropped,
       {{S::kNew, S::kDropped}, {S::kNamed, S::kDropped}, {S::kRecorded, S::kDropped}}},
  };
  for (const auto& c : cases) {
    for (S from : all) {
      KeptJournal journal(from);
      const bool moved = (journal.*c.move)();
      S want = from;
      bool allowed = false;
      for (const auto& [a, b] : c.moves) {
        if (a == from) {
          want = b;
          allowed = true;
        }
      }
      EXPECT_EQ(moved, allowed) << c.name << " from " << static_cast<int>(from);
      EXPECT_EQ(journal.state(), want) << c.name << " from " << static_cast<int>(from);
    }
  }
}

}  // namespace
