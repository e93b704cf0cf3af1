#include "transfer/download.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/codec.h"
#include "base/parallel.h"
#include "base/path.h"
#include "base/text.h"
#include "base/windows_names.h"
#include "s3/xml.h"
#include "transfer/object_check.h"
#include "transfer/resume.h"
#include "transfer/transfer_state.h"

namespace {

// Bytes of completed parts after which a transfer that may be continued
// makes them durable and records them.
constexpr int64_t kCheckpointBytes = 32ll << 20;
static_assert(kLedgerPartSize == kPartSize);

// What the parts of one transfer share, under one lock.
struct TransferState {
  std::mutex mu;
  TransferPhase phase = TransferPhase::kFirstAnswer;
  ObjectShape shape;  // what the first answer told
  PartLedger parts;
  PartsVerifier verifier;
  KeptJournal kept;
  ResumeRecord record;  // what is kept (key, file) and, when continuing, what was
  HttpResponse first_answer;
  // The first failure: set once, by Fail, and never reset.
  std::optional<std::string> error;
  // What a signed release says the object is (null: no release), and
  // whether the first failure was that the bytes are not that.
  const ManifestObject* expected = nullptr;
  bool refused = false;

  // What a failed transfer leaves for a later run. It only narrows, and
  // being abandoned outweighs any other failure:
  //   kWholeParts --(bytes that are not the object's)--> kNothing
  //   any ---------(a failure elsewhere ended the run)--> kAsFound
  enum class Leave {
    kWholeParts,  // the whole parts, made durable and recorded (when keepable)
    kNothing,     // the file holds bytes that are not (all) the object's
    kAsFound,     // an earlier run's kept transfer as it was; nothing of this run's
  };
  Leave leave = Leave::kWholeParts;

  std::string readback;        // what the hashing turn reads back into; only its holder uses it
  bool keepable = false;       // the parts may be kept for a later run
  bool checkpointing = false;  // one checkpoint at a time
  int64_t since_checkpoint = 0;
  bool kept_elsewhere = false;  // another run continues this key's kept transfer
  bool total_counted = false;   // the status line was told the length

  bool Failed() const { return phase == TransferPhase::kFailed; }

  // The one way the phase changes. A move the course does not allow is a
  // fault of this program: the transfer fails rather than go on.
  void To(TransferPhase next) {
    if (next == TransferPhase::kFailed || Failed()) return;
    if (!PhaseMayFollow(phase, next)) {
      Fail(std::string("the transfer cannot go from ") + PhaseName(phase) + " to " +
           PhaseName(next));
      Untrusted();
      return;
    }
    phase = next;
  }
  // Keeps the first failure; later ones are not kept.
  void Fail(std::string why) {
    if (Failed()) return;
    error = std::move(why);
    phase = TransferPhase::kFailed;
  }
  void Untrusted() {
    if (leave == Leave::kWholeParts) leave = Leave::kNothing;
  }
  // The bytes are not the release's: nothing of them is kept.
  void Refuse(std::string why) {
    if (Failed()) return;
    Fail(std::move(why));
    refused = true;
    Untrusted();
  }
  // With a signed release, whether `bytes` more at `offset` stay within the
  // object's signed size; the transfer is refused when not.
  bool WithinSigned(const std::string& key, int64_t offset, size_t bytes) {
    if (expected == nullptr || offset + static_cast<int64_t>(bytes) <= expected->size) return true;
    Refuse(SizeRefusal(key));
    return false;
  }
  std::string SizeRefusal(const std::string& key) const {
    return QuoteOutside(key) + " is not the manifest's " + std::to_string(expected->size) +
           " bytes long";
  }
  void Abandoned() { leave = Leave::kAsFound; }
};

struct Transfer {
  RangeFetcher* fetcher;
  const std::string* key;
  ReplacementFile* file;
  TransferState* state;
  RequestSlots* slots;  // may be null
  FileSystem* fs;
  PathStyle style;
  Progress* progress;  // may be null
};

ByteRange PartRange(size_t index) {
  return ByteRange{static_cast<int64_t>(index) * kPartSize, kPartSize};
}

// Gives the new file its kept name (once) and records the parts in `done`
// after making them durable. Failing, the transfer keeps nothing.
void Checkpoint(const Transfer& t, const std::vector<bool>& done) {
  TransferState& st = *t.state;
  ResumeRecord record;
  bool kept;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    record = st.record;
    record.etag = st.shape.etag;
    record.size = st.shape.total;
    kept = st.kept.file_kept();
  }
  record.part_size = kPartSize;
  record.done = done;
  Status status;
  if (!kept) {
    // A record of the key may describe another file (an earlier run's,
    // read or not): it goes, durably, before this file takes the name.
    status = RemoveRecordDurably(*t.fs, t.style, *t.key);
    if (status.ok()) status = t.file->KeepAs(KeptFileName(*t.key));
    if (status.ok()) {
      std::lock_guard<std::mutex> lock(st.mu);
      st.kept.NameTaken();
    }
  }
  // The record names only parts that are on disk.
  if (status.ok()) status = t.file->Flush();
  if (status.ok()) status = SaveRecord(*t.fs, t.style, record);
  if (!status.ok() && kept) RemoveRecordDurably(*t.fs, t.style, *t.key);  // now stale
  std::lock_guard<std::mutex> lock(st.mu);
  if (status.ok()) {
    st.kept.RecordSaved();
  } else {
    st.keepable = false;
    if (kept) st.kept.RecordRemoved();
  }
}

// Hashes the parts that are whole into the check, in order, from the first
// not yet hashed; one thread at a time. Parts without a CRC of their own are
// read back from the file, where they are still in the system's cache.
void AdvanceDigest(const Transfer& t) {
  TransferState& st = *t.state;
  std::unique_lock<std::mutex> lock(st.mu);
  if (!st.verifier.TakeTurn()) return;
  // One buffer a transfer, whichever thread has the turn: a buffer made per
  // thread would stay with each thread's allocator.
  std::string& buffer = st.readback;
  while (!st.Failed()) {
    const std::optional<size_t> next = st.verifier.Next(st.parts);
    if (!next) break;
    const int64_t total = st.parts.total();
    lock.unlock();
    buffer.resize(1 << 20);
    const int64_t begin = static_cast<int64_t>(*next) * kPartSize;
    const int64_t end = begin + PartLedger::PartLength(*next, total);
    std::optional<std::string> error;
    for (int64_t at = begin; at < end && !error;) {
      size_t got = 0;
      const size_t want = static_cast<size_t>(std::min<int64_t>(end - at, 1 << 20));
      const Status read = t.file->ReadAt(at, buffer.data(), want, &got);
      if (!read.ok()) {
        error = read.message();
      } else if (got != want) {
        error = "the file holds less than the object's " + std::to_string(total) + " bytes";
      } else {
        st.verifier.Hash(std::string_view(buffer.data(), got));  // only this thread hashes
        at += static_cast<int64_t>(got);
      }
    }
    lock.lock();
    if (error) {
      st.Fail(*error);
      st.Untrusted();
      break;
    }
    st.verifier.PartHashed();
  }
  st.verifier.EndTurn();
}

// A part is whole in the file: it counts for the check and, once enough
// have come, is made durable and recorded.
void PartDone(const Transfer& t, size_t index) {
  TransferState& st = *t.state;
  std::vector<bool> snapshot;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (!st.parts.MarkDone(index)) return;  // no length known, or no such part
    st.since_checkpoint += PartLedger::PartLength(index, st.parts.total());
    if (st.keepable && !st.checkpointing && !st.Failed() &&
        st.since_checkpoint >= kCheckpointBytes) {
      st.checkpointing = true;
      st.since_checkpoint = 0;
      snapshot = st.parts.bits();
    }
  }
  AdvanceDigest(t);
  if (snapshot.empty()) return;
  Checkpoint(t, snapshot);
  std::lock_guard<std::mutex> lock(st.mu);
  st.checkpointing = false;
}

// Decides, after the first answer, how the object is checked whole: by a
// full-object checksum the answer carries, else by an MD5 ETag, else (for
// an object of several parts) by what a HEAD request tells.
void DecideCheck(const Transfer& t) {
  TransferState& st = *t.state;
  HttpResponse first;
  ObjectShape shape;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    // A signed release's SHA-256 is the check.
    if (st.Failed() || st.shape.total < 0 || st.expected) return;
    first = st.first_answer;
    shape = st.shape;
  }
  std::optional<WholeObjectCheck> check = ChecksumInAnswer(first);
  if (!check) check = Md5InEtag(first);
  if (!check && PartLedger::PartCount(shape.total) > 1 && !shape.etag.empty()) {
    HttpResponse head;
    if (t.fetcher->Head(&head) && head.Header("ETag").value_or("") == shape.etag) {
      check = ChecksumInAnswer(head);
    }
  }
  if (!check) return;
  std::lock_guard<std::mutex> lock(st.mu);
  st.verifier.Expect(std::move(*check));
}

// Tells the status line the object's length once it is known. Called under
// the state's lock.
void CountTotal(const Transfer& t) {
  TransferState& st = *t.state;
  if (!t.progress || st.total_counted || st.shape.total <= 0) return;
  t.progress->AddTotal(st.shape.total);
  st.total_counted = true;
}

// Where every answer's bytes go: the file, at their offset, unless the
// transfer failed meanwhile (another part, or the run abandoned it).
RangeSink PartSink(const Transfer& t) {
  return [&t](int64_t offset, std::string_view data) {
    {
      std::lock_guard<std::mutex> lock(t.state->mu);
      if (t.state->Failed()) return Status::Error("the transfer was abandoned");
      // Nothing past a signed object's size is written.
      if (!t.state->WithinSigned(*t.key, offset, data.size())) {
        return Status::Error(*t.state->error);
      }
    }
    if (Status written = t.file->WriteAt(offset, data); !written.ok()) return written;
    CountDone(t.progress, static_cast<int64_t>(data.size()));
    return Status();
  };
}

// A part's answer ended. Its bytes go to disk while later parts arrive; a
// whole part counts, with its CRC when one was made as its bytes came
// (`with_crc`). A failure of a part after the first is the transfer's;
// false then, and when the transfer failed meanwhile.
bool PartArrived(const Transfer& t, size_t index, const RangeResult& r, bool with_crc) {
  TransferState& st = *t.state;
  t.file->StartWriteback(static_cast<int64_t>(index) * kPartSize, r.bytes);
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (!r.status.ok()) {
      st.Fail(r.status.message());
      // The object changed: what was fetched of it is of no use later.
      if (r.status.code() == StatusCode::kPreconditionFailed) st.Untrusted();
      return false;
    }
    if (st.Failed()) return false;
    if (!st.parts.known()) st.parts.AddUnknown(r.bytes);
    // Whole parts only: the last may be the object's end.
    if (with_crc && r.bytes > 0) st.verifier.PartCrc(index, r.crc);
  }
  PartDone(t, index);
  return true;
}

// The first request: when continuing, for the first missing part (or, with
// none missing, the last, which is then counted missing again: its answer
// confirms the object is unchanged). Its answer tells the object; its
// failure is returned, not recorded, for the course to judge.
RangeResult FetchFirst(const Transfer& t, size_t* index) {
  TransferState& st = *t.state;
  std::string if_match;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    *index = 0;
    if (st.kept.continuing()) {
      if_match = st.record.etag;
      const std::optional<size_t> missing = st.parts.FirstMissing();
      if (missing) {
        *index = *missing;
      } else if (st.parts.count() > 0) {
        *index = st.parts.count() - 1;
        st.parts.MarkMissing(*index);
      }
    }
  }
  ObjectShape told;
  bool told_counted = false;
  const RangeSink to_file = PartSink(t);
  // The status line learns the length before the first bytes come.
  const RangeSink sink = [&](int64_t offset, std::string_view data) {
    if (!told_counted) {
      std::lock_guard<std::mutex> lock(st.mu);
      st.shape = told;
      told_counted = true;
      // An object of another size than the release's is refused unwritten.
      if (st.expected && told.total >= 0 && told.total != st.expected->size) {
        st.Refuse(st.SizeRefusal(*t.key));
        return Status::Error(*st.error);
      }
      CountTotal(t);
    }
    return to_file(offset, data);
  };
  RangeResult r = t.fetcher->First(PartRange(*index), if_match, sink, &told);
  std::lock_guard<std::mutex> lock(st.mu);
  st.shape = told;
  st.first_answer = r.answer;
  if (r.status.ok() && told.total >= 0 && !st.parts.known()) st.parts.Start(told.total);
  return r;
}

// Whether the first answer of a continued transfer shows another object
// than its parts belong to. A range past the end (416) says the object is
// shorter now; a failure of another kind says nothing: the kept transfer
// stays for a later run.
bool ChangedSinceKept(const TransferState& st, const RangeResult& first) {
  const StatusCode code = first.status.code();
  if (code == StatusCode::kPreconditionFailed || code == StatusCode::kRangeNotSatisfiable) {
    return true;
  }
  return first.status.ok() && (st.shape.total != st.record.size || st.shape.etag != st.record.etag);
}

// A continued transfer met another object: its record goes and its file is
// emptied, to be filled as a new transfer's. False, the failure recorded,
// when that cannot be done.
bool StartOver(const Transfer& t) {
  TransferState& st = *t.state;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.To(TransferPhase::kStartingOver);
    st.shape = ObjectShape{};
    st.parts.Clear();
    st.verifier = PartsVerifier();
    if (st.expected) st.verifier.Expect(SignedCheck(*st.expected));
    st.kept.RecordRemoved();
  }
  // The record must not outlive what it describes.
  Status done = RemoveRecordDurably(*t.fs, t.style, *t.key);
  if (!done.ok()) done = Status::Error("the kept transfer's record cannot be removed");
  if (done.ok()) done = t.file->SetLength(0);
  std::lock_guard<std::mutex> lock(st.mu);
  if (!done.ok()) {
    st.Fail(done.message());
    st.Untrusted();
    return false;
  }
  st.To(TransferPhase::kFirstAnswer);
  return !st.Failed();
}

// The length is not told: parts one after another until one comes back
// short or the service answers that the range lies past the end. Each part
// starts where the one before ended, so the file has no gap.
void FetchInTurn(const Transfer& t, int64_t got) {
  TransferState& st = *t.state;
  ObjectShape shape;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.To(TransferPhase::kInTurn);
    shape = st.shape;
  }
  const RangeSink sink = PartSink(t);
  for (size_t index = 1; got == kPartSize; ++index) {
    {
      std::lock_guard<std::mutex> lock(st.mu);
      if (st.Failed()) return;
    }
    const RangeResult r = t.fetcher->Next(PartRange(index), shape, sink);
    if (r.status.code() == StatusCode::kRangeNotSatisfiable) break;  // the end, exactly
    if (!PartArrived(t, index, r, false)) return;
    got = r.bytes;
  }
  std::lock_guard<std::mutex> lock(st.mu);
  st.To(TransferPhase::kChecking);
}

// The missing parts, as threads come free: nothing per part is made ahead
// of the bytes that arrive. The run's helper threads serve every transfer
// in flight, so the threads stay bounded by the requests.
void FetchParts(const Transfer& t, size_t first) {
  TransferState& st = *t.state;
  ObjectShape shape;
  size_t count;
  std::optional<CrcKind> crc;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.To(TransferPhase::kParts);
    shape = st.shape;
    count = st.parts.count();
    crc = st.verifier.crc_kind();
  }
  t.fetcher->Each(
      count,
      [&](size_t i) -> std::optional<ByteRange> {
        std::lock_guard<std::mutex> lock(st.mu);
        if (i == first || st.parts.done(i)) return std::nullopt;
        return PartRange(i);
      },
      shape, kParallelParts, t.slots ? t.slots->Helpers() : nullptr, PartSink(t), crc,
      [&] {
        std::lock_guard<std::mutex> lock(st.mu);
        return !st.Failed();
      },
      [&](size_t i, const RangeResult& r) { return PartArrived(t, i, r, crc.has_value()); });
  AdvanceDigest(t);
  std::lock_guard<std::mutex> lock(st.mu);
  st.To(TransferPhase::kChecking);
}

// The SHA-256 of the new file's first `size` bytes.
Status DigestOfFile(ReplacementFile* file, int64_t size, std::string* digest) {
  std::unique_ptr<StreamDigest> hash = NewDigest(DigestKind::kSha256);
  std::string buffer(1 << 20, '\0');
  for (int64_t at = 0; at < size;) {
    size_t got = 0;
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - at, 1 << 20));
    if (Status read = file->ReadAt(at, buffer.data(), want, &got); !read.ok()) return read;
    if (got != want) return Status::Error("the file holds less than the object's bytes");
    hash->Update(std::string_view(buffer.data(), got));
    at += static_cast<int64_t>(got);
  }
  *digest = hash->Finish();
  return Status();
}

// The transfer's course up to kChecking or kFailed (see TransferPhase).
void RunTransfer(const Transfer& t) {
  TransferState& st = *t.state;
  size_t first;
  RangeResult r = FetchFirst(t, &first);
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.kept.continuing()) {
      changed = ChangedSinceKept(st, r);
      if (!changed) st.kept.SameObject();
    }
  }
  if (changed) {
    if (!StartOver(t)) return;
    r = FetchFirst(t, &first);
  }
  int64_t total;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (r.status.code() == StatusCode::kRangeNotSatisfiable && st.shape.total < 0) {
      // An empty object answers the first range with 416.
      st.shape.total = 0;
      if (st.expected && st.expected->size != 0) {
        st.Refuse(st.SizeRefusal(*t.key));
        return;
      }
      st.parts.Start(0);
      st.To(TransferPhase::kChecking);
      return;
    }
    if (!r.status.ok()) {
      st.Fail(r.status.message());
      return;
    }
    total = st.shape.total;
    if (st.expected && total >= 0 && total != st.expected->size) {
      st.Refuse(st.SizeRefusal(*t.key));
      return;
    }
    CountTotal(t);
    st.keepable = total > kPartSize && !st.shape.etag.empty() && !st.kept_elsewhere;
  }
  if (total < 0) {
    if (PartArrived(t, first, r, false)) FetchInTurn(t, r.bytes);
    return;
  }
  DecideCheck(t);
  // The first part came before the check was known: it is read back.
  if (!PartArrived(t, first, r, false)) return;
  if (PartLedger::PartCount(total) <= 1) {
    AdvanceDigest(t);
    std::lock_guard<std::mutex> lock(st.mu);
    st.To(TransferPhase::kChecking);
    return;
  }
  FetchParts(t, first);
}

}  // namespace

std::string LocalPathFor(const std::string& key, PathStyle style) {
  if (style == PathStyle::kPosix) return key;
  std::string path = key;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// "a/../x" names x even when there is no folder a; a trailing separator is
// kept so that such a name fails as a folder.
static std::string CleanTarget(const std::string& path, PathStyle style) {
  const bool trailing = !path.empty() && (path.back() == '/' || path.back() == '\\');
  return trailing ? path : CleanPath(path, style);
}

std::string LocalFileFor(const std::string& key, PathStyle style) {
  return CleanTarget(LocalPathFor(key, style), style);
}

LocalTarget TargetFor(const std::string& key, const std::string& shown, PathStyle style) {
  LocalTarget t{key, shown, CleanTarget(shown, style), "", ""};
  t.kept = FolderPart(t.file) + KeptFileName(key);
  if (LiesOutside(shown)) {
    t.refused = "the path lies outside the working directory";
  } else if (style == PathStyle::kWindows) {
    t.refused = WindowsNameProblem(shown);
  }
  return t;
}

Status Download(const DownloadServices& services, const std::string& bucket,
                const LocalTarget& target, const std::optional<ResumeRecord>& kept, bool* fetched) {
  *fetched = false;
  std::unique_ptr<ObjectDownload> download;
  Status started = ObjectDownload::Start(services, bucket, target, kept, &download);
  if (!started.ok()) return started;
  download->Transfer();
  *fetched = download->Finish();
  return Status();
}

struct ObjectDownload::State {
  DownloadServices services;
  std::string bucket, key, filename, target;
  std::unique_ptr<ReplacementFile> file;
  TransferState transfer;
};

ObjectDownload::ObjectDownload(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A transfer abandoned after it ended well (a failure elsewhere ended the
// run before its turn) is dropped as one abandoned midway.
ObjectDownload::~ObjectDownload() {
  if (state_) DropAbandoned();
}

// Stopped for a failure elsewhere: an earlier run's kept transfer stays as
// its record describes it; anything of this run's goes, its record too.
void ObjectDownload::DropAbandoned() {
  State& s = *state_;
  TransferState& t = s.transfer;
  bool saved;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.leave != TransferState::Leave::kAsFound || t.kept.continued() ||
        t.kept.state() == KeptJournal::State::kDropped) {
      return;
    }
    saved = t.kept.record_saved();
    t.kept.Dropped();
  }
  if (!s.file) return;  // handed to the release
  s.file->Discard();
  if (saved) {
    RemoveRecord(*s.services.fs, s.services.style, s.key);
    // A run that ends in a failure does not sweep: the folder goes now.
    RemoveEmptyRecordFolder(*s.services.fs);
  }
}

namespace {

// What an earlier run's kept transfer of the key is to this run.
enum class KeptUse {
  kNone,      // none, or one that could not serve and is now removed
  kContinue,  // its file is open and its record true to it
  kInUse,     // another run is continuing it: left alone
};

// Opens the file of `record`, the kept transfer of the target's key, when it
// may be continued. A kept transfer that cannot serve (too old, another
// layout, its file gone or short) is removed.
KeptUse OpenKept(const DownloadServices& d, const LocalTarget& target,
                 const ReplaceOptions& options, const ResumeRecord& record,
                 std::unique_ptr<ReplacementFile>* file) {
  const std::string& key = target.key;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (record.part_size == kPartSize && KeptTransferFresh(record.started, now) &&
      record.file == target.kept) {
    ReplaceOptions resume = options;
    resume.resume_name = KeptFileName(key);
    const Status opened = d.fs->CreateReplacement(target.file, resume, file);
    if (!opened.ok() && opened.code() == StatusCode::kInUse) return KeptUse::kInUse;
  }
  // The last byte of the last whole part must be there.
  int64_t end = 0;
  for (size_t i = 0; i < record.done.size(); ++i) {
    if (record.done[i])
      end = std::min<int64_t>((static_cast<int64_t>(i) + 1) * kPartSize, record.size);
  }
  char byte;
  size_t got = 0;
  if (*file && (end == 0 || ((*file)->ReadAt(end - 1, &byte, 1, &got).ok() && got == 1))) {
    return KeptUse::kContinue;
  }
  if (*file) {
    (*file)->Discard();
    file->reset();
  } else if (d.fs->Remove(record.file).code() == StatusCode::kInUse) {
    return KeptUse::kInUse;
  }
  RemoveRecord(*d.fs, d.style, key);
  return KeptUse::kNone;
}

}  // namespace

Status ObjectDownload::Start(const DownloadServices& services, const std::string& bucket,
                             const LocalTarget& local, const std::optional<ResumeRecord>& kept,
                             std::unique_ptr<ObjectDownload>* download) {
  const std::string& key = local.key;
  const std::string& filename = local.shown;
  if (!local.refused.empty()) {
    return Status::Error("Failed to create fileopen " + filename + ": " + local.refused);
  }
  const std::string& target = local.file;
  // The run makes its downloads durable together, before the history names
  // them (FileSystem::SyncTree).
  ReplaceOptions options{{}, false, true};
  options.shown_name = filename;
  auto state = std::make_unique<State>();
  TransferState& t = state->transfer;
  std::unique_ptr<ReplacementFile> file;
  const KeptUse use = kept ? OpenKept(services, local, options, *kept, &file) : KeptUse::kNone;
  if (use == KeptUse::kContinue) {
    t.record = *kept;
    t.kept = KeptJournal(KeptJournal::State::kContinuing);
    t.parts.Start(t.record.size, t.record.done);
  } else {
    t.kept_elsewhere = use == KeptUse::kInUse;
    t.record.key = key;
    t.record.file = local.kept;
    t.record.started = static_cast<int64_t>(std::time(nullptr));
    Status created = services.fs->CreateReplacement(target, options, &file);
    if (!created.ok()) return Status::Error("Failed to create file" + created.message());
  }
  state->services = services;
  state->bucket = bucket;
  state->key = key;
  state->filename = filename;
  state->target = target;
  state->file = std::move(file);
  if (services.release) {
    // Checked against the release's manifest; callers fetch no object it
    // does not name, and one that comes here is refused unfetched.
    TransferState& ts = state->transfer;
    ts.expected = services.release->Expected(key);
    if (ts.expected) {
      ts.verifier.Expect(SignedCheck(*ts.expected));
    } else {
      ts.Refuse(QuoteOutside(key) + " is not named by the manifest");
    }
  }
  download->reset(new ObjectDownload(std::move(state)));
  return Status();
}

void ObjectDownload::Transfer() {
  State& s = *state_;
  RangeFetcher fetcher(*s.services.s3, s.services.slots, s.bucket, s.key);
  const ::Transfer transfer{&fetcher,         &s.key,        s.file.get(),     &s.transfer,
                            s.services.slots, s.services.fs, s.services.style, s.services.progress};
  {
    std::lock_guard<std::mutex> lock(s.transfer.mu);
    CountDone(transfer.progress, s.transfer.parts.written());  // kept by an earlier run
  }
  bool refused;
  {
    std::lock_guard<std::mutex> lock(s.transfer.mu);
    refused = s.transfer.Failed();
  }
  if (!refused) RunTransfer(transfer);
  TransferState& t = s.transfer;
  std::unique_lock<std::mutex> lock(t.mu);  // Cancel may run meanwhile
  if (!t.Failed()) {
    const int64_t total = t.shape.total;
    if (total >= 0 && t.parts.written() != total) {
      // A part that came back short would leave a hole of zeros in the file.
      t.Fail("the object arrived incomplete: " + std::to_string(t.parts.written()) + " of " +
             std::to_string(total) + " bytes");
    } else if (t.expected && !t.parts.known()) {
      // Parts in turn are not hashed as they come: the file is read back.
      lock.unlock();
      std::string digest;
      const Status read = DigestOfFile(s.file.get(), t.parts.written(), &digest);
      lock.lock();
      if (!read.ok()) {
        t.Fail(read.message());
      } else if (digest != t.expected->sha256) {
        t.Refuse(QuoteOutside(s.key) + ": its SHA-256 is not the manifest's");
      }
    } else if (t.verifier.expected() && !t.verifier.Complete(t.parts)) {
      t.Fail("the object's bytes could not all be checked");
    } else if (t.verifier.expected()) {
      const std::string got = t.verifier.Result();
      if (got != t.verifier.check().expected && t.expected) {
        t.Refuse(QuoteOutside(s.key) + ": its SHA-256 is not the manifest's");
      } else if (got != t.verifier.check().expected) {
        t.Fail(MismatchText(t.verifier.check(), got));
        t.Untrusted();
      }
    }
    t.To(TransferPhase::kDone);
  }
  if (!t.Failed()) return;
  switch (t.leave) {
    case TransferState::Leave::kAsFound:
      lock.unlock();
      DropAbandoned();
      return;
    case TransferState::Leave::kNothing:
      lock.unlock();
      s.file->Discard();
      RemoveRecord(*s.services.fs, s.services.style, s.key);
      return;
    case TransferState::Leave::kWholeParts:
      break;
  }
  // The whole parts, made durable and recorded.
  if (t.keepable && t.parts.any_done()) {
    const std::vector<bool> done = t.parts.bits();
    lock.unlock();
    Checkpoint(transfer, done);
    lock.lock();
  }
  if (t.kept.file_kept() && !t.kept.record_saved()) {
    lock.unlock();
    s.file->Discard();
  }
}

void ObjectDownload::Cancel() {
  std::lock_guard<std::mutex> lock(state_->transfer.mu);
  state_->transfer.Fail("the transfer was abandoned");
  state_->transfer.Abandoned();
}

bool ObjectDownload::Finish() {
  State& s = *state_;
  TransferState& t = s.transfer;
  std::unique_lock<std::mutex> lock(t.mu);
  ReleaseStage* release = s.services.release;
  if (!t.Failed() && release) {
    // Put in place with the rest of the release.
    lock.unlock();
    release->Hold(s.key, s.target, std::move(s.file));
    lock.lock();
  } else if (!t.Failed()) {
    lock.unlock();
    Status committed = s.file->Commit();
    lock.lock();
    if (!committed.ok()) t.Fail(committed.message());
  }
  std::ostream& out = *s.services.out;
  if (t.refused && release) release->Refuse(*t.error);
  if (t.Failed()) {
    out << "Failed to download file " << *t.error << "\n" << std::flush;
    return false;
  }
  const bool saved = t.kept.record_saved();
  const int64_t written = t.parts.written();
  lock.unlock();
  if (saved) RemoveRecord(*s.services.fs, s.services.style, s.key);
  out << DownloadedLine(s.filename, static_cast<uint64_t>(written)) << std::flush;
  return true;
}

std::string DownloadedLine(const std::string& shown, uint64_t bytes) {
  return "Downloaded file " + shown + " " + std::to_string(bytes) + " bytes\n";
}

Status S3Download(const DownloadServices& services, const std::string& sbucket,
                  const std::string& s3key, const std::string& filename, bool* fetched) {
  return Download(services, sbucket, TargetFor(s3key, filename, services.style),
                  LoadRecord(*services.fs, services.style, s3key), fetched);
}
