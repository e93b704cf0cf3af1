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

namespace {

// Bytes of completed parts after which a transfer that may be continued
// makes them durable and records them.
constexpr int64_t kCheckpointBytes = 32ll << 20;

// What the parts of one transfer share, under one lock.
struct TransferState {
  std::mutex mu;
  int64_t total = -1;
  int64_t written = 0;                      // bytes in the file: this run's and those continued
  std::optional<std::string> error;         // the first failure recorded
  StatusCode error_code = StatusCode::kOk;  // its kind, where a branch acts on it
  std::string etag;                         // of the first answer; later parts must match it
  HttpResponse first_answer;
  std::vector<bool> done;  // a bit a part, once the length is known: whole in the file

  // What the file is to a later run: its kept name and record. Every change
  // of it is one of the transitions below, made under the lock.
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
  enum class Kept {
    kNew,         // a new file of this run, nothing of it kept
    kContinuing,  // an earlier run's kept file and record; the first answer decides
    kContinued,   // that transfer goes on, file and record true to each other
    kNamed,       // the file has its kept name, no record of it
    kRecorded,    // this run's file under its kept name, a record true to it
    kDropped,     // abandoned: nothing of this run's is left
  };
  Kept kept = Kept::kNew;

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

  ResumeRecord record;         // what is kept (key, file) and, when continuing, what was
  bool keepable = false;       // the parts may be kept for a later run
  bool checkpointing = false;  // one checkpoint at a time
  int64_t since_checkpoint = 0;
  bool kept_elsewhere = false;  // another run continues this key's kept transfer
  bool total_counted = false;   // the status line was told the length

  // The whole-object check: parts are hashed in order as they complete. A
  // CRC is made of the parts' own CRCs, hashed as their bytes arrive (those
  // that came before the check was known are read back); a hash reads the
  // parts back in order.
  std::optional<WholeObjectCheck> check;
  std::unique_ptr<StreamDigest> digest;  // a hash
  std::optional<CrcKind> crc_kind;       // a CRC
  uint64_t crc = 0;                      // of the parts hashed
  std::map<size_t, uint64_t> part_crcs;  // of parts done, not yet hashed in
  size_t hashed = 0;                     // parts hashed
  bool hashing = false;

  bool Failed() {
    std::lock_guard<std::mutex> lock(mu);
    return error.has_value();
  }

  bool Continuing() const { return kept == Kept::kContinuing; }
  bool Continued() const { return kept == Kept::kContinuing || kept == Kept::kContinued; }
  bool FileKept() const { return kept != Kept::kNew && kept != Kept::kDropped; }
  bool RecordSaved() const {
    return kept == Kept::kContinuing || kept == Kept::kContinued || kept == Kept::kRecorded;
  }

  // The transitions.
  void KeptNameTaken() { kept = Kept::kNamed; }
  void RecordSavedNow() {
    if (kept == Kept::kNamed) kept = Kept::kRecorded;
  }
  void SameObjectConfirmed() { kept = Kept::kContinued; }
  void RecordRemoved() {
    if (FileKept()) kept = Kept::kNamed;
  }
  void Dropped() { kept = Kept::kDropped; }

  void Untrusted() {
    if (leave == Leave::kWholeParts) leave = Leave::kNothing;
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

int64_t PartCount(int64_t total) { return (total + kPartSize - 1) / kPartSize; }

int64_t PartLength(int64_t index, int64_t total) {
  return std::min(kPartSize, total - index * kPartSize);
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
    record.etag = st.etag;
    record.size = st.total;
    kept = st.FileKept();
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
      st.KeptNameTaken();
    }
  }
  // The record names only parts that are on disk.
  if (status.ok()) status = t.file->Flush();
  if (status.ok()) status = SaveRecord(*t.fs, t.style, record);
  if (!status.ok() && kept) RemoveRecordDurably(*t.fs, t.style, *t.key);  // now stale
  std::lock_guard<std::mutex> lock(st.mu);
  if (status.ok()) {
    st.RecordSavedNow();
  } else {
    st.keepable = false;
    if (kept) st.RecordRemoved();
  }
}

// Hashes the parts that are whole, in order, from the first not yet hashed;
// one thread at a time. The bytes are read back from the file, where they
// are still in the system's cache.
void AdvanceDigest(const Transfer& t) {
  TransferState& st = *t.state;
  std::unique_lock<std::mutex> lock(st.mu);
  if ((!st.digest && !st.crc_kind) || st.hashing) return;
  st.hashing = true;
  std::string buffer;
  while (!st.error && st.hashed < st.done.size() && st.done[st.hashed]) {
    const int64_t index = static_cast<int64_t>(st.hashed), total = st.total;
    auto own = st.crc_kind ? st.part_crcs.find(st.hashed) : st.part_crcs.end();
    if (own != st.part_crcs.end()) {
      st.crc = CrcCombine(*st.crc_kind, st.crc, own->second, PartLength(index, total));
      st.part_crcs.erase(own);
      ++st.hashed;
      continue;
    }
    lock.unlock();
    buffer.resize(1 << 20);
    const int64_t begin = index * kPartSize, end = begin + PartLength(index, total);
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
        const std::string_view piece(buffer.data(), got);
        if (st.crc_kind) {
          st.crc = CrcOf(*st.crc_kind, st.crc, piece);  // only this thread hashes
        } else {
          st.digest->Update(piece);
        }
        at += static_cast<int64_t>(got);
      }
    }
    lock.lock();
    if (error) {
      if (!st.error) st.error = *error;
      st.Untrusted();
      break;
    }
    ++st.hashed;
  }
  st.hashing = false;
}

// A part is whole in the file: it counts for the check and, once enough
// have come, is made durable and recorded.
void PartDone(const Transfer& t, int64_t index, int64_t bytes) {
  TransferState& st = *t.state;
  std::vector<bool> snapshot;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.total <= 0) return;  // no length known, or no part: nothing to count
    if (st.done.empty()) st.done.assign(static_cast<size_t>(PartCount(st.total)), false);
    st.done[static_cast<size_t>(index)] = true;
    st.since_checkpoint += bytes;
    if (st.keepable && !st.checkpointing && !st.error && st.since_checkpoint >= kCheckpointBytes) {
      st.checkpointing = true;
      st.since_checkpoint = 0;
      snapshot = st.done;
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
  std::string etag;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.error || st.total < 0) return;
    first = st.first_answer;
    etag = st.etag;
  }
  std::optional<WholeObjectCheck> check = ChecksumInAnswer(first);
  if (!check) check = Md5InEtag(first);
  if (!check && PartCount(st.total) > 1 && !etag.empty()) {
    HttpResponse head;
    if (t.fetcher->Head(&head) && head.Header("ETag").value_or("") == etag) {
      check = ChecksumInAnswer(head);
    }
  }
  if (!check) return;
  std::lock_guard<std::mutex> lock(st.mu);
  st.check = std::move(check);
  st.crc_kind = CrcKindOf(st.check->kind);
  if (!st.crc_kind) st.digest = NewDigest(st.check->kind);
}

// Tells the status line the object's length once it is known. Called under
// the state's lock.
void CountTotal(const Transfer& t) {
  TransferState& st = *t.state;
  if (!t.progress || st.total_counted || st.total <= 0) return;
  t.progress->AddTotal(st.total);
  st.total_counted = true;
}

// Fetches the part that starts at `start`, unless a failure was recorded.
// Returns the number of bytes the part held.
int64_t FetchPart(const Transfer& t, int64_t start, bool first) {
  TransferState& st = *t.state;
  const ByteRange range{start, kPartSize};
  std::optional<CrcKind> crc_kind;
  std::string if_match;
  ObjectShape shape;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.error) return 0;
    if (first && st.Continuing()) if_match = st.record.etag;
    shape = ObjectShape{st.total, st.etag};
    crc_kind = st.crc_kind;
  }
  // The first answer tells the object's length before its bytes come.
  ObjectShape told;
  bool told_counted = !first;
  const RangeSink sink = [&](int64_t offset, std::string_view data) {
    {
      std::lock_guard<std::mutex> lock(st.mu);
      if (!told_counted) {
        st.total = told.total;
        st.etag = told.etag;
        told_counted = true;
        CountTotal(t);
      }
      // Another part failed, or the transfer was abandoned.
      if (st.error) return Status::Error("the transfer was abandoned");
    }
    if (Status written = t.file->WriteAt(offset, data); !written.ok()) return written;
    CountDone(t.progress, static_cast<int64_t>(data.size()));
    return Status();
  };
  RangeResult r = first ? t.fetcher->First(range, if_match, sink, &told, crc_kind)
                        : t.fetcher->Next(range, shape, sink, crc_kind);
  // The part's bytes go to disk while later parts arrive.
  t.file->StartWriteback(start, r.bytes);
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (first) {
      st.total = told.total;
      st.etag = told.etag;
      st.first_answer = r.answer;
    }
    if (!r.status.ok()) {
      if (st.error) return 0;  // the first failure tells
      st.error = r.status.message();
      st.error_code = r.status.code();
      // The object changed: what was fetched of it is of no use later.
      if (st.error_code == StatusCode::kPreconditionFailed && !first) st.Untrusted();
      return 0;
    }
    if (st.error) return 0;
    st.written += r.bytes;
    // Whole parts only: the last may be the object's end.
    if (crc_kind && r.bytes > 0) st.part_crcs[static_cast<size_t>(start / kPartSize)] = r.crc;
  }
  PartDone(t, start / kPartSize, r.bytes);
  return r.bytes;
}

// Chooses the first part to ask for: when continuing, the first missing one
// (or, with none missing, the last, which is then counted missing again: its
// answer confirms the object is unchanged).
int64_t ChooseFirstPart(TransferState& st) {
  std::lock_guard<std::mutex> lock(st.mu);
  if (!st.Continuing()) return 0;
  for (size_t i = 0; i < st.done.size(); ++i) {
    if (!st.done[i]) return static_cast<int64_t>(i);
  }
  st.done.back() = false;
  st.written -= PartLength(static_cast<int64_t>(st.done.size()) - 1, st.record.size);
  return static_cast<int64_t>(st.done.size()) - 1;
}

// Whether a continued transfer found another object than its parts belong
// to; if so, starts over as a new transfer into the same file.
bool StartOverIfChanged(const Transfer& t) {
  TransferState& st = *t.state;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (!st.Continuing()) return false;
    // A range past the end (416) says the object is shorter now. A failure of
    // another kind says nothing: the kept transfer stays for a later run.
    const bool same = st.error_code != StatusCode::kPreconditionFailed &&
                      st.error_code != StatusCode::kRangeNotSatisfiable &&
                      (st.error || (st.total == st.record.size && st.etag == st.record.etag));
    if (same) {
      st.SameObjectConfirmed();
      return false;
    }
    st.error.reset();
    st.error_code = StatusCode::kOk;
    st.total = -1;
    st.etag.clear();
    st.written = 0;
    st.done.clear();
    st.hashed = 0;
    st.crc = 0;
    st.part_crcs.clear();
    st.RecordRemoved();
  }
  // The record must not outlive what it describes.
  if (!RemoveRecordDurably(*t.fs, t.style, *t.key).ok()) {
    std::lock_guard<std::mutex> lock(st.mu);
    st.error = "the kept transfer's record cannot be removed";
    st.Untrusted();
    return false;
  }
  return t.file->SetLength(0).ok();
}

void RunTransfer(const Transfer& t) {
  TransferState& st = *t.state;
  int64_t first = ChooseFirstPart(st);
  int64_t got = FetchPart(t, first * kPartSize, true);
  if (StartOverIfChanged(t)) {
    first = 0;
    got = FetchPart(t, 0, true);
  }
  int64_t total;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    // An empty object answers the first range with 416; handled below.
    if (st.error && st.error_code != StatusCode::kRangeNotSatisfiable) return;
    total = st.total;
    CountTotal(t);
    st.keepable = total > kPartSize && !st.etag.empty() && !st.kept_elsewhere;
    if (total >= 0 && st.done.empty()) st.done.assign(static_cast<size_t>(PartCount(total)), false);
  }
  if (total == -1) {
    // The length is unknown: parts one after another until one comes back
    // short or the service answers that the range lies past the end. Each
    // part starts where the one before ended, so the file has no gap.
    int64_t position = kPartSize;
    while (!st.Failed() && got == kPartSize) {
      got = FetchPart(t, position, false);
      position += kPartSize;
    }
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.error_code == StatusCode::kRangeNotSatisfiable) {
      st.error.reset();
      st.error_code = StatusCode::kOk;
    }
    return;
  }
  DecideCheck(t);
  if (PartCount(total) <= 1) {
    AdvanceDigest(t);
    return;
  }
  // The missing parts are found as threads come free: nothing per part is
  // made ahead of the bytes that arrive. The run's helper threads serve every
  // transfer in flight, so the threads stay bounded by the requests.
  ParallelFor(
      static_cast<size_t>(PartCount(total)), kParallelParts,
      [&](size_t i) {
        bool have;
        {
          std::lock_guard<std::mutex> lock(st.mu);
          have = static_cast<int64_t>(i) == first || st.done[i];
        }
        if (!have) FetchPart(t, static_cast<int64_t>(i) * kPartSize, false);
        return !st.Failed();
      },
      t.slots ? t.slots->Helpers() : nullptr);
  AdvanceDigest(t);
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
  std::string bucket, key, filename;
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
    if (t.leave != TransferState::Leave::kAsFound || t.Continued() ||
        t.kept == TransferState::Kept::kDropped) {
      return;
    }
    saved = t.RecordSaved();
    t.Dropped();
  }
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
    t.kept = TransferState::Kept::kContinuing;
    t.done = t.record.done;
    for (size_t i = 0; i < t.done.size(); ++i) {
      if (t.done[i]) t.written += PartLength(static_cast<int64_t>(i), t.record.size);
    }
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
  state->file = std::move(file);
  download->reset(new ObjectDownload(std::move(state)));
  return Status();
}

void ObjectDownload::Transfer() {
  State& s = *state_;
  RangeFetcher fetcher(*s.services.s3, s.services.slots, s.bucket, s.key);
  const ::Transfer transfer{&fetcher,         &s.key,           s.file.get(),
                            &s.transfer,      s.services.slots, s.services.fs,
                            s.services.style, s.services.progress};
  CountDone(transfer.progress, s.transfer.written);  // kept by an earlier run
  RunTransfer(transfer);
  TransferState& t = s.transfer;
  std::unique_lock<std::mutex> lock(t.mu);  // Cancel may run meanwhile
  // A part that came back short would leave a hole of zeros in the file.
  if (!t.error && t.total >= 0 && t.written != t.total) {
    t.error = "the object arrived incomplete: " + std::to_string(t.written) + " of " +
              std::to_string(t.total) + " bytes";
  }
  if (!t.error && t.check) {
    if (t.hashed != t.done.size()) {
      t.error = "the object's bytes could not all be checked";
    } else {
      const std::string got = t.crc_kind ? CrcBytes(t.check->kind, t.crc) : t.digest->Finish();
      if (got != t.check->expected) {
        t.error = MismatchText(*t.check, got);
        t.Untrusted();
      }
    }
  }
  if (!t.error) return;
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
  if (t.keepable && std::find(t.done.begin(), t.done.end(), true) != t.done.end()) {
    const std::vector<bool> done = t.done;
    lock.unlock();
    Checkpoint(transfer, done);
    lock.lock();
  }
  if (t.FileKept() && !t.RecordSaved()) {
    lock.unlock();
    s.file->Discard();
  }
}

void ObjectDownload::Cancel() {
  std::lock_guard<std::mutex> lock(state_->transfer.mu);
  if (!state_->transfer.error) state_->transfer.error = "the transfer was abandoned";
  state_->transfer.Abandoned();
}

bool ObjectDownload::Finish() {
  State& s = *state_;
  TransferState& t = s.transfer;
  if (!t.error) {
    Status committed = s.file->Commit();
    if (!committed.ok()) t.error = committed.message();
  }
  std::ostream& out = *s.services.out;
  if (t.error) {
    out << "Failed to download file " << *t.error << "\n" << std::flush;
    return false;
  }
  if (t.RecordSaved()) RemoveRecord(*s.services.fs, s.services.style, s.key);
  out << DownloadedLine(s.filename, static_cast<uint64_t>(t.written)) << std::flush;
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
