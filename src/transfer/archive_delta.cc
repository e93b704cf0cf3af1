#include "transfer/archive_delta.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/crc.h"
#include "base/parallel.h"
#include "base/path.h"
#include "base/windows_names.h"
#include "transfer/object_check.h"
#include "transfer/resume.h"

namespace {

// The end records of an archive, and the directory before them when it is
// short: one request serves most archives.
constexpr uint64_t kTailBytes = 64 * 1024 + 22;
// A directory larger than this is not read piecemeal.
constexpr uint64_t kMaxDirectoryBytes = 64ull << 20;
// Copied stretches shorter than this between two fetched ones are fetched
// with them: a request costs a round trip, shared by the requests in flight
// (at 50 Mbit/s, 30 ms and 16 at once, about 12 KB).
constexpr uint64_t kMergeGap = 16 * 1024;
// Requests in flight at once (local headers may make many small ones).
constexpr int kDeltaRequests = 16;
// The delta is used only when it fetches at most this share of the object.
constexpr double kMaxFetchedShare = 0.9;

struct Span {
  size_t index;
  uint64_t start, end;
};

// The entries' stretches in offset order, each up to the next entry or the
// directory. False when they overlap or reach past the directory.
bool SpansOf(const std::vector<ZipEntry>& entries, uint64_t directory, std::vector<Span>* spans) {
  spans->clear();
  for (size_t i = 0; i < entries.size(); ++i) {
    spans->push_back({i, entries[i].local_header_offset, 0});
  }
  std::sort(spans->begin(), spans->end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  for (size_t i = 0; i < spans->size(); ++i) {
    Span& s = (*spans)[i];
    s.end = i + 1 < spans->size() ? (*spans)[i + 1].start : directory;
    // A stretch must hold at least a local header and the entry's data.
    const ZipEntry& e = entries[s.index];
    if (s.end < s.start || s.end - s.start < 30 + e.name.size() ||
        s.end - s.start - 30 - e.name.size() < e.compressed_size) {
      return false;
    }
  }
  return true;
}

void Append(std::vector<DeltaSegment>* out, DeltaSegment s) {
  if (s.length == 0) return;
  if (!out->empty()) {
    DeltaSegment& last = out->back();
    if (last.from_old == s.from_old && last.start + last.length == s.start &&
        (!s.from_old || last.old_start + last.length == s.old_start)) {
      last.length += s.length;
      return;
    }
  }
  out->push_back(s);
}

// A read-only view of an object of `size` bytes of which only [base, size)
// is here; a read before `base` fails and notes where it wanted to start.
class TailFile : public RandomAccessFile {
 public:
  TailFile(uint64_t size, uint64_t base, const std::string* bytes, uint64_t* missed)
      : size_(size), base_(base), bytes_(bytes), missed_(missed) {}
  uint64_t Size() const override { return size_; }
  Status ReadAt(uint64_t offset, char* buf, size_t n, size_t* got) override {
    *got = 0;
    if (offset < base_) {
      *missed_ = std::min(*missed_, offset);
      return Status::Error("read: not fetched");
    }
    if (offset >= size_) return Status();
    *got = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    bytes_->copy(buf, *got, static_cast<size_t>(offset - base_));
    return Status();
  }

 private:
  uint64_t size_, base_;
  const std::string* bytes_;
  uint64_t* missed_;
};

// The new file being built, read as an archive.
class NewFileView : public RandomAccessFile {
 public:
  NewFileView(ReplacementFile* file, uint64_t size) : file_(file), size_(size) {}
  uint64_t Size() const override { return size_; }
  Status ReadAt(uint64_t offset, char* buf, size_t n, size_t* got) override {
    if (offset >= size_) {
      *got = 0;
      return Status();
    }
    return file_->ReadAt(static_cast<int64_t>(offset), buf,
                         static_cast<size_t>(std::min<uint64_t>(n, size_ - offset)), got);
  }

 private:
  ReplacementFile* file_;
  uint64_t size_;
};

// One object's ranged requests, each checked against the first answer's
// ETag and length.
class RangeSource {
 public:
  RangeSource(const DownloadServices& d, const std::string& bucket, const std::string& key)
      : client_(*d.s3), slots_(d.slots), bucket_(bucket), key_(key) {}

  // The last `n` bytes: sets the object's length and ETag and gives the
  // answer's headers.
  bool Tail(uint64_t n, uint64_t* start, std::string* bytes, HttpResponse* answer) {
    return Get("bytes=-" + std::to_string(n), std::nullopt, start, bytes, answer);
  }

  // Bytes [start, start + length) into `*bytes`, or, with `file`, written
  // there at their offset; with `crc`, their CRC of `kind` as they arrive.
  bool Range(uint64_t start, uint64_t length, std::string* bytes, ReplacementFile* file,
             CrcKind kind = CrcKind::kCrc64Nvme, uint64_t* crc = nullptr) {
    uint64_t got_start;
    HttpResponse answer;
    std::string local;
    return Get("bytes=" + std::to_string(start) + "-" + std::to_string(start + length - 1),
               Want{start, length, file, kind, crc}, &got_start, file ? &local : bytes, &answer);
  }

  // What a HEAD asking for the object's checksum tells, when it is still
  // the same object.
  std::optional<WholeObjectCheck> HeadChecksum() {
    HttpResponse head;
    S3Failure failure;
    SlotHold hold(slots_);
    if (!client_.Head(bucket_, key_, {{"x-amz-checksum-mode", "ENABLED"}}, &head, &failure) ||
        head.Header("ETag").value_or("") != etag_) {
      return std::nullopt;
    }
    return ChecksumInAnswer(head);
  }

  uint64_t total() const { return total_; }
  const std::string& etag() const { return etag_; }
  // Why the first request that failed did ("answer refused: ..."); ranges
  // are fetched on several threads at once, so it is kept under a lock.
  std::string why() const {
    std::lock_guard<std::mutex> lock(why_mu_);
    return why_;
  }

 private:
  struct Want {
    uint64_t start, length;
    ReplacementFile* file;
    CrcKind kind;
    uint64_t* crc;  // may be null
  };

  bool Get(const std::string& range, std::optional<Want> want, uint64_t* start, std::string* bytes,
           HttpResponse* answer) {
    HttpHeaders headers = {{"Range", range}, {"x-amz-checksum-mode", "ENABLED"}};
    if (want) headers.emplace_back("If-Match", etag_);
    int64_t first = 0, last = 0, total = 0;
    uint64_t written = 0;
    bool checked = false, failed = false;
    const BodySink sink = [&](std::string_view data) {
      if (!checked) {
        checked = true;
        const std::optional<std::string> cr = answer->Header("Content-Range");
        if (!cr || !ParseContentRange(*cr, &first, &last, &total) || total < 0 ||
            (!want && last + 1 != total) ||
            (want && (static_cast<uint64_t>(first) != want->start ||
                      static_cast<uint64_t>(last + 1) != want->start + want->length ||
                      static_cast<uint64_t>(total) != total_ ||
                      answer->Header("ETag").value_or("") != etag_))) {
          failed = true;
          return false;
        }
      }
      if (written + data.size() > static_cast<uint64_t>(last - first + 1)) {
        failed = true;
        return false;
      }
      if (want && want->crc) *want->crc = CrcOf(want->kind, *want->crc, data);
      if (want && want->file) {
        if (!want->file->WriteAt(static_cast<int64_t>(first + written), data).ok()) {
          failed = true;
          return false;
        }
      } else {
        bytes->append(data);
      }
      written += data.size();
      return true;
    };
    S3Failure failure;
    bool ok;
    {
      SlotHold hold(slots_);
      ok = client_.Get(bucket_, key_, "", headers, answer, sink, &failure);
    }
    if (!ok) return Refuse("answer refused: " + S3FailureCause(failure));
    if (failed || !checked || written != static_cast<uint64_t>(last - first + 1)) {
      return Refuse("answer refused: it does not hold " + range);
    }
    if (!want) {
      // The tail comes first, alone: what it sets is read by the ranges after.
      total_ = static_cast<uint64_t>(total);
      etag_ = answer->Header("ETag").value_or("");
      if (etag_.empty()) return Refuse("answer refused: no ETag");
    }
    *start = static_cast<uint64_t>(first);
    return true;
  }

  // Keeps the first failure's reason; returns false.
  bool Refuse(std::string why) {
    std::lock_guard<std::mutex> lock(why_mu_);
    if (why_.empty()) why_ = std::move(why);
    return false;
  }

  S3Client client_;
  RequestSlots* slots_;
  const std::string& bucket_;
  const std::string& key_;
  uint64_t total_ = 0;
  std::string etag_;
  mutable std::mutex why_mu_;
  std::string why_;
};

// Reads the new archive's directory from its tail, fetching the bytes
// before the tail that the directory needs.
bool ReadNewDirectory(RangeSource& source, uint64_t* base, std::string* tail,
                      std::unique_ptr<ZipArchive>* archive) {
  for (int round = 0; round < 3; ++round) {
    uint64_t missed = UINT64_MAX;
    Status st = ZipArchive::OpenDirectory(
        std::make_unique<TailFile>(source.total(), *base, tail, &missed), archive);
    if (st.ok()) return true;
    if (missed == UINT64_MAX || *base - missed > kMaxDirectoryBytes) return false;
    std::string before;
    if (!source.Range(missed, *base - missed, &before, nullptr)) return false;
    *tail = before + *tail;
    *base = missed;
  }
  return false;
}

// Whether the file holds the object: by its checksum or MD5 ETag when the
// service gives one, else by the CRC-32 of every entry taken from the
// previous copy (the fetched ones are checked when they are unpacked).
bool Verify(ReplacementFile* file, uint64_t size, const std::optional<WholeObjectCheck>& check,
            const std::vector<size_t>& reused) {
  if (check) {
    std::unique_ptr<StreamDigest> digest = NewDigest(check->kind);
    std::string buffer(1 << 20, '\0');
    for (uint64_t at = 0; at < size;) {
      size_t got = 0;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at));
      if (!file->ReadAt(static_cast<int64_t>(at), buffer.data(), want, &got).ok() || got != want) {
        return false;
      }
      digest->Update(std::string_view(buffer.data(), got));
      at += got;
    }
    return digest->Finish() == check->expected;
  }
  std::unique_ptr<ZipArchive> archive;
  if (!ZipArchive::OpenDirectory(std::make_unique<NewFileView>(file, size), &archive).ok()) {
    return false;
  }
  std::string buffer(1 << 16, '\0');
  for (size_t index : reused) {
    std::unique_ptr<EntryReader> reader;
    if (!archive->OpenEntry(archive->entries()[index], &reader).ok()) return false;
    for (size_t got = 1; got > 0;) {
      if (!reader->Read(buffer.data(), buffer.size(), &got).ok()) return false;
    }
  }
  return true;
}

// For each entry of the previous copy, whether its local header agrees
// with its directory record.
std::vector<bool> PreviousHeadersAgree(RandomAccessFile& file,
                                       const std::vector<ZipEntry>& entries) {
  std::vector<bool> agree(entries.size(), false);
  std::string header;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    if (e.data_offset <= e.local_header_offset) continue;
    header.resize(static_cast<size_t>(
        std::min<uint64_t>(e.data_offset - e.local_header_offset, 30 + 2 * 65535)));
    size_t got = 0;
    agree[i] = file.ReadAt(e.local_header_offset, header.data(), header.size(), &got).ok() &&
               got == header.size() && LocalHeaderAgrees(header, e);
  }
  return agree;
}

}  // namespace

bool PlanDelta(const std::vector<ZipEntry>& old_entries, uint64_t old_directory,
               const std::vector<ZipEntry>& new_entries, uint64_t new_directory,
               const DeltaRules& rules, DeltaPlan* plan) {
  const uint64_t merge_gap = rules.merge_gap, max_fetch = rules.max_fetch;
  *plan = DeltaPlan{};
  std::vector<Span> old_spans, new_spans;
  if (!SpansOf(new_entries, new_directory, &new_spans) ||
      !SpansOf(old_entries, old_directory, &old_spans)) {
    return false;
  }
  // Previous entries by name; a name held twice matches nothing.
  std::map<std::string, const Span*> by_name;
  std::map<std::string, int> count;
  for (const Span& s : old_spans) {
    by_name[old_entries[s.index].name] = &s;
    ++count[old_entries[s.index].name];
  }
  std::vector<DeltaSegment> raw;
  Append(&raw, {0, new_spans.empty() ? new_directory : new_spans.front().start, false, 0});
  for (const Span& s : new_spans) {
    const ZipEntry& e = new_entries[s.index];
    auto it = by_name.find(e.name);
    const Span* old = it != by_name.end() && count[e.name] == 1 ? it->second : nullptr;
    const ZipEntry* previous = old ? &old_entries[old->index] : nullptr;
    const uint64_t header = previous && previous->data_offset > previous->local_header_offset
                                ? previous->data_offset - previous->local_header_offset
                                : 0;
    const uint64_t length = s.end - s.start;
    if (previous && previous->record == e.record && old->end - old->start == length &&
        (rules.checked_whole || (header > 0 && header + e.compressed_size <= length))) {
      // A local header that may differ is fetched; the rest, of the same
      // length, comes from the previous copy. Unchecked, only the data does.
      const bool agrees = rules.old_headers_agree.empty() || rules.old_headers_agree[old->index];
      const uint64_t fetched = e.local_times || !agrees || !rules.checked_whole ? header : 0;
      const uint64_t copied = rules.checked_whole ? length - fetched : e.compressed_size;
      Append(&raw, {s.start, fetched, false, 0});
      Append(&raw, {s.start + fetched, copied, true, old->start + fetched});
      Append(&raw, {s.start + fetched + copied, length - fetched - copied, false, 0});
      plan->reused.push_back(s.index);
    } else {
      Append(&raw, {s.start, s.end - s.start, false, 0});
    }
  }
  // Short copied stretches between fetched ones go with them.
  std::vector<DeltaSegment> merged;
  for (size_t i = 0; i < raw.size(); ++i) {
    DeltaSegment s = raw[i];
    if (s.from_old && s.length < merge_gap && !merged.empty() && !merged.back().from_old &&
        i + 1 < raw.size()) {
      s.from_old = false;
      s.old_start = 0;
    }
    Append(&merged, s);
  }
  for (const DeltaSegment& s : merged) {
    if (s.from_old) {
      plan->segments.push_back(s);
      continue;
    }
    plan->fetched += s.length;
    for (uint64_t at = 0; at < s.length; at += max_fetch) {
      plan->segments.push_back({s.start + at, std::min(max_fetch, s.length - at), false, 0});
    }
  }
  return true;
}

std::string FetchArchiveDelta(const DownloadServices& d, const std::string& bucket,
                              const LocalTarget& local, const std::optional<ResumeRecord>& kept) {
  const std::string& key = local.key;
  const std::string& filename = local.shown;
  if (!local.refused.empty()) return "no previous copy: " + local.refused;
  // A transfer kept by an earlier run is continued instead.
  if (kept) return "kept transfer";
  const std::string& target = local.file;
  std::unique_ptr<ZipArchive> old_archive;
  std::unique_ptr<RandomAccessFile> old_file;
  if (Status opened = ZipArchive::Open(*d.fs, target, &old_archive); !opened.ok()) {
    return "no previous copy: " + opened.message();
  }
  if (Status opened = d.fs->OpenRandomAccess(target, &old_file); !opened.ok()) {
    return "no previous copy: " + opened.message();
  }
  RangeSource source(d, bucket, key);
  uint64_t base = 0;
  std::string tail;
  HttpResponse tail_answer;
  if (!source.Tail(kTailBytes, &base, &tail, &tail_answer)) return source.why();
  std::optional<WholeObjectCheck> check = ChecksumInAnswer(tail_answer);
  if (!check) check = Md5InEtag(tail_answer);
  std::unique_ptr<ReplacementFile> file;
  if (base == 0) {
    // The first answer holds the whole object: that is the whole download.
    old_file.reset();
    old_archive.reset();
    if (Status st = d.fs->CreateReplacement(target, ReplaceOptions{{}, false, true}, &file);
        !st.ok()) {
      return "write failed: " + st.message();
    }
    if (Status st = file->WriteAt(0, tail); !st.ok()) return "write failed: " + st.message();
    if (check && !Verify(file.get(), tail.size(), check, {})) {
      return "check failed: the " + check->name + " of the whole";
    }
    if (Status st = file->Commit(); !st.ok()) return "write failed: " + st.message();
    *d.out << DownloadedLine(filename, tail.size()) << std::flush;
    return "";
  }
  std::unique_ptr<ZipArchive> new_archive;
  if (!ReadNewDirectory(source, &base, &tail, &new_archive)) {
    return source.why().empty() ? "answer refused: no archive directory" : source.why();
  }
  const uint64_t size = source.total(), directory = new_archive->directory_offset();
  DeltaRules rules;
  rules.merge_gap = kMergeGap;
  rules.max_fetch = kPartSize;
  rules.old_headers_agree = PreviousHeadersAgree(*old_file, old_archive->entries());
  DeltaPlan plan;
  // Why the plan is not worth it, or "".
  auto plan_for = [&]() -> std::string {
    if (!PlanDelta(old_archive->entries(), old_archive->directory_offset(), new_archive->entries(),
                   directory, rules, &plan)) {
      return "answer refused: entries that do not follow one another";
    }
    return static_cast<double>(plan.fetched + (size - base)) <=
                   kMaxFetchedShare * static_cast<double>(size)
               ? ""
               : "over 90%";
  };
  if (directory < base || directory > size) return "answer refused: a directory out of place";
  if (std::string why = plan_for(); !why.empty()) return why;
  if (!check) check = source.HeadChecksum();
  // With nothing to check the whole against, the plan trusts only what the
  // entries' CRC-32 checks.
  rules.checked_whole = check.has_value();
  if (!check) {
    if (std::string why = plan_for(); !why.empty()) return why;
  }

  if (Status st = d.fs->CreateReplacement(target, ReplaceOptions{{}, false, true}, &file);
      !st.ok()) {
    return "write failed: " + st.message();
  }
  std::atomic<bool> failed{false};
  // A CRC of the whole is made of the pieces' CRCs, each hashed where its
  // bytes pass anyway: no read-back of the finished file.
  const std::optional<CrcKind> crc_kind = check ? CrcKindOf(check->kind) : std::nullopt;
  const CrcKind kind = crc_kind.value_or(CrcKind::kCrc64Nvme);
  std::vector<uint64_t> piece_crcs(plan.segments.size(), 0);
  std::vector<size_t> fetches;
  for (size_t i = 0; i < plan.segments.size(); ++i) {
    if (!plan.segments[i].from_old) fetches.push_back(i);
  }
  // The fetches run beside the copies below.
  std::thread fetching([&] {
    ParallelFor(fetches.size(), kDeltaRequests, [&](size_t n) {
      const DeltaSegment& s = plan.segments[fetches[n]];
      if (failed) return false;
      if (!source.Range(s.start, s.length, nullptr, file.get(), kind,
                        crc_kind ? &piece_crcs[fetches[n]] : nullptr)) {
        failed = true;
      }
      return !failed;
    });
  });
  // Meanwhile the unchanged stretches come from the previous copy, and the
  // directory and end records from what was fetched first.
  std::string buffer(1 << 20, '\0');
  for (size_t i = 0; i < plan.segments.size(); ++i) {
    const DeltaSegment& s = plan.segments[i];
    if (!s.from_old) continue;
    for (uint64_t at = 0; at < s.length && !failed;) {
      size_t got = 0;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), s.length - at));
      const std::string_view piece(buffer.data(), want);
      if (!old_file->ReadAt(s.old_start + at, buffer.data(), want, &got).ok() || got != want ||
          !file->WriteAt(static_cast<int64_t>(s.start + at), piece).ok()) {
        failed = true;
        break;
      }
      if (crc_kind) piece_crcs[i] = CrcOf(kind, piece_crcs[i], piece);
      at += got;
    }
  }
  if (!failed &&
      !file->WriteAt(static_cast<int64_t>(directory),
                     std::string_view(tail).substr(static_cast<size_t>(directory - base)))
           .ok()) {
    failed = true;
  }
  fetching.join();
  // Read no more of the previous copy: on Windows it is replaced next.
  old_file.reset();
  old_archive.reset();
  if (failed) {
    return source.why().empty() ? "write failed: a piece could not be copied" : source.why();
  }
  bool whole;
  if (crc_kind) {
    uint64_t crc = 0;
    for (size_t i = 0; i < plan.segments.size(); ++i) {
      crc = CrcCombine(kind, crc, piece_crcs[i], plan.segments[i].length);
    }
    const std::string_view directory_bytes =
        std::string_view(tail).substr(static_cast<size_t>(directory - base));
    crc = CrcCombine(kind, crc, CrcOf(kind, 0, directory_bytes), directory_bytes.size());
    whole = CrcBytes(check->kind, crc) == check->expected;
  } else {
    whole = Verify(file.get(), size, check, plan.reused);
  }
  if (!whole) {
    return check ? "check failed: the " + check->name + " of the whole"
                 : "check failed: an entry's CRC-32";
  }
  if (Status st = file->Commit(); !st.ok()) return "write failed: " + st.message();
  *d.out << DownloadedLine(filename, size) << std::flush;
  return "";
}
