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

// An archive's entries in offset order, each with its stretch: up to the
// next entry or the directory. Archives are written in that order, so the
// order is kept only when it differs from the directory's.
class Stretches {
 public:
  Stretches(const EntryTable& table, uint64_t directory) : table_(table), directory_(directory) {}

  // False when the stretches overlap or reach past the directory, or one
  // cannot hold its entry's local header and data.
  bool Read() {
    uint64_t last = 0;
    bool sorted = true;
    for (size_t i = 0; i < table_.size() && sorted; ++i) {
      const uint64_t at = table_.at(i).local_header_offset;
      sorted = i == 0 || at >= last;
      last = at;
    }
    if (!sorted) {
      std::vector<std::pair<uint64_t, uint32_t>> by_offset;
      by_offset.reserve(table_.size());
      for (size_t i = 0; i < table_.size(); ++i) {
        by_offset.emplace_back(table_.at(i).local_header_offset, static_cast<uint32_t>(i));
      }
      std::sort(by_offset.begin(), by_offset.end());
      order_.reserve(by_offset.size());
      for (const auto& [offset, index] : by_offset) order_.push_back(index);
    }
    uint64_t start = size() > 0 ? Start(0) : directory_;
    for (size_t k = 0; k < size(); ++k) {
      const uint64_t end = k + 1 < size() ? Start(k + 1) : directory_;
      // A stretch must hold at least a local header and the entry's data.
      const ZipEntry e = table_.at(index(k));
      if (end < start || end - start < 30 + e.name.size() ||
          end - start - 30 - e.name.size() < e.compressed_size) {
        return false;
      }
      start = end;
    }
    return true;
  }

  size_t size() const { return table_.size(); }
  // The entry at place `k` of the offset order.
  size_t index(size_t k) const { return order_.empty() ? k : order_[k]; }
  uint64_t Start(size_t k) const { return table_.at(index(k)).local_header_offset; }
  uint64_t End(size_t k) const { return k + 1 < size() ? Start(k + 1) : directory_; }

 private:
  const EntryTable& table_;
  uint64_t directory_;
  std::vector<uint32_t> order_;  // empty: the directory's own order
};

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

// Why a request of the delta failed: the service's or transport's own words
// (without secrets), or what was wrong with the answer.
std::string Refused(const RangeResult& r) {
  return "answer refused: " + (r.request_failed ? S3FailureCause(r.failure) : r.status.message());
}

// A sink that appends the bytes to `*bytes`.
RangeSink AppendTo(std::string* bytes) {
  return [bytes](int64_t, std::string_view data) {
    bytes->append(data);
    return Status();
  };
}

// Reads the new archive's directory from its tail, fetching the bytes
// before the tail that the directory needs. The archive keeps those bytes.
Status ReadNewDirectory(RangeFetcher& fetcher, const ObjectShape& shape, uint64_t* base,
                        std::string* tail, std::unique_ptr<ZipArchive>* archive) {
  const uint64_t size = static_cast<uint64_t>(shape.total);
  for (int round = 0; round < 3; ++round) {
    uint64_t missed = UINT64_MAX;
    Status st = ZipArchive::OpenTail(tail, *base, size, archive, &missed);
    if (st.ok()) return st;
    if (missed == UINT64_MAX || *base - missed > kMaxDirectoryBytes) break;
    std::string before;
    before.reserve(static_cast<size_t>(*base - missed) + tail->size());
    const RangeResult r =
        fetcher.Next({static_cast<int64_t>(missed), static_cast<int64_t>(*base - missed)}, shape,
                     AppendTo(&before));
    if (!r.status.ok()) return Status::Error(Refused(r));
    before += *tail;
    tail->swap(before);
    *base = missed;
  }
  return Status::Error("answer refused: no archive directory");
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
    if (!archive->OpenEntry(archive->at(index), &reader).ok()) return false;
    for (size_t got = 1; got > 0;) {
      if (!reader->Read(buffer.data(), buffer.size(), &got).ok()) return false;
    }
  }
  return true;
}

// For each entry of the previous copy, whether its local header agrees
// with its directory record.
std::vector<bool> PreviousHeadersAgree(RandomAccessFile& file, const EntryTable& entries) {
  std::vector<bool> agree(entries.size(), false);
  std::string header;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry e = entries.at(i);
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

bool PlanDelta(const EntryTable& old_entries, uint64_t old_directory, const EntryTable& new_entries,
               uint64_t new_directory, const DeltaRules& rules, DeltaPlan* plan) {
  const uint64_t merge_gap = rules.merge_gap, max_fetch = rules.max_fetch;
  *plan = DeltaPlan{};
  Stretches olds(old_entries, old_directory), news(new_entries, new_directory);
  if (!news.Read() || !olds.Read()) return false;
  // The previous entries' places, by name; a name held twice matches nothing.
  std::vector<uint32_t> by_name(olds.size());
  for (size_t k = 0; k < by_name.size(); ++k) by_name[k] = static_cast<uint32_t>(k);
  auto name_at = [&](uint32_t k) { return old_entries.name(olds.index(k)); };
  std::sort(by_name.begin(), by_name.end(),
            [&](uint32_t a, uint32_t b) { return name_at(a) < name_at(b); });
  auto previous_place = [&](std::string_view name) -> std::optional<size_t> {
    auto it = std::lower_bound(by_name.begin(), by_name.end(), name,
                               [&](uint32_t k, std::string_view n) { return name_at(k) < n; });
    if (it == by_name.end() || name_at(*it) != name) return std::nullopt;
    if (it + 1 != by_name.end() && name_at(*(it + 1)) == name) return std::nullopt;
    return *it;
  };
  std::vector<DeltaSegment> raw;
  Append(&raw, {0, news.size() == 0 ? new_directory : news.Start(0), false, 0});
  for (size_t k = 0; k < news.size(); ++k) {
    const ZipEntry e = new_entries.at(news.index(k));
    const uint64_t start = news.Start(k), end = news.End(k);
    const std::optional<size_t> place = previous_place(e.name);
    std::optional<ZipEntry> previous;
    uint64_t old_start = 0, old_end = 0;
    if (place) {
      previous = old_entries.at(olds.index(*place));
      old_start = olds.Start(*place);
      old_end = olds.End(*place);
    }
    const uint64_t header = previous && previous->data_offset > previous->local_header_offset
                                ? previous->data_offset - previous->local_header_offset
                                : 0;
    const uint64_t length = end - start;
    if (previous && SameRecord(previous->record, e.record) && old_end - old_start == length &&
        (rules.checked_whole || (header > 0 && header + e.compressed_size <= length))) {
      // A local header that may differ is fetched; the rest, of the same
      // length, comes from the previous copy. Unchecked, only the data does.
      const bool agrees =
          rules.old_headers_agree.empty() || rules.old_headers_agree[olds.index(*place)];
      const uint64_t fetched = e.local_times || !agrees || !rules.checked_whole ? header : 0;
      const uint64_t copied = rules.checked_whole ? length - fetched : e.compressed_size;
      Append(&raw, {start, fetched, false, 0});
      Append(&raw, {start + fetched, copied, true, old_start + fetched});
      Append(&raw, {start + fetched + copied, length - fetched - copied, false, 0});
      plan->reused.push_back(news.index(k));
    } else {
      Append(&raw, {start, length, false, 0});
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

namespace {

// Replaces the previous copy with the checked new file, or, with a signed
// release, hands it to the release to be put in place with the rest.
Status PutInPlace(const DownloadServices& d, const std::string& key, const std::string& target,
                  std::unique_ptr<ReplacementFile> file) {
  if (d.release) {
    d.release->Hold(key, target, std::move(file));
    return Status();
  }
  if (Status st = file->Commit(); !st.ok()) return Status::Error("write failed: " + st.message());
  return Status();
}

}  // namespace

Status FetchArchiveDelta(const DownloadServices& d, const std::string& bucket,
                         const LocalTarget& local, const std::optional<ResumeRecord>& kept,
                         uint64_t* size_out) {
  const auto refuse = [](std::string why) { return Status::Error(std::move(why)); };
  const std::string& key = local.key;
  if (!local.refused.empty()) return refuse("no previous copy: " + local.refused);
  // A transfer kept by an earlier run is continued instead.
  if (kept) return refuse("kept transfer");
  // With a signed release, the new archive is what its manifest says or
  // nothing: the whole download then refuses it.
  const ManifestObject* expected = nullptr;
  if (d.release) {
    expected = d.release->Expected(key);
    if (expected == nullptr) return refuse("not named by the release");
  }
  const std::string& target = local.file;
  std::unique_ptr<ZipArchive> old_archive;
  std::unique_ptr<RandomAccessFile> old_file;
  if (Status opened = ZipArchive::Open(*d.fs, target, &old_archive); !opened.ok()) {
    return refuse("no previous copy: " + opened.message());
  }
  if (Status opened = d.fs->OpenRandomAccess(target, &old_file); !opened.ok()) {
    return refuse("no previous copy: " + opened.message());
  }
  RangeFetcher fetcher(*d.s3, d.slots, bucket, key);
  ObjectShape shape;
  std::string tail;
  const RangeResult first =
      fetcher.First({0, static_cast<int64_t>(kTailBytes), true}, "", AppendTo(&tail), &shape);
  if (!first.status.ok()) return refuse(Refused(first));
  if (shape.etag.empty()) return refuse("answer refused: no ETag");
  if (expected && shape.total != expected->size) return refuse("answer refused: not signed");
  uint64_t base = static_cast<uint64_t>(shape.total) - tail.size();
  std::optional<WholeObjectCheck> check;
  if (expected) check = SignedCheck(*expected);
  if (!check) check = ChecksumInAnswer(first.answer);
  if (!check) check = Md5InEtag(first.answer);
  std::unique_ptr<ReplacementFile> file;
  if (base == 0) {
    // The first answer holds the whole object: that is the whole download.
    old_file.reset();
    old_archive.reset();
    if (Status st = d.fs->CreateReplacement(target, ReplaceOptions{{}, false, true}, &file);
        !st.ok()) {
      return refuse("write failed: " + st.message());
    }
    if (Status st = file->WriteAt(0, tail); !st.ok())
      return refuse("write failed: " + st.message());
    if (check && !Verify(file.get(), tail.size(), check, {})) {
      return refuse("check failed: the " + check->name + " of the whole");
    }
    if (Status st = PutInPlace(d, key, target, std::move(file)); !st.ok()) return st;
    *size_out = tail.size();
    return Status();
  }
  std::unique_ptr<ZipArchive> new_archive;
  if (Status read = ReadNewDirectory(fetcher, shape, &base, &tail, &new_archive); !read.ok()) {
    return read;
  }
  const uint64_t size = static_cast<uint64_t>(shape.total);
  const uint64_t directory = new_archive->directory_offset();
  DeltaRules rules;
  rules.merge_gap = kMergeGap;
  rules.max_fetch = kPartSize;
  rules.old_headers_agree = PreviousHeadersAgree(*old_file, *old_archive);
  DeltaPlan plan;
  // Why the plan is not worth it, or "".
  auto plan_for = [&]() -> std::string {
    if (!PlanDelta(*old_archive, old_archive->directory_offset(), *new_archive, directory, rules,
                   &plan)) {
      return "answer refused: entries that do not follow one another";
    }
    return static_cast<double>(plan.fetched + (size - base)) <=
                   kMaxFetchedShare * static_cast<double>(size)
               ? ""
               : "over 90%";
  };
  if (directory < base || directory > size)
    return refuse("answer refused: a directory out of place");
  if (std::string why = plan_for(); !why.empty()) return refuse(why);
  if (!check) {
    HttpResponse head;
    if (fetcher.Head(&head) && head.Header("ETag").value_or("") == shape.etag) {
      check = ChecksumInAnswer(head);
    }
  }
  // With nothing to check the whole against, the plan trusts only what the
  // entries' CRC-32 checks.
  rules.checked_whole = check.has_value();
  if (!check) {
    if (std::string why = plan_for(); !why.empty()) return refuse(why);
  }
  // The plan is made: the previous directory is of no more use.
  old_archive.reset();

  if (Status st = d.fs->CreateReplacement(target, ReplaceOptions{{}, false, true}, &file);
      !st.ok()) {
    return refuse("write failed: " + st.message());
  }
  // A CRC of the whole is made of the pieces' CRCs, each hashed where its
  // bytes pass anyway: no read-back of the finished file.
  const std::optional<CrcKind> crc_kind = check ? CrcKindOf(check->kind) : std::nullopt;
  const CrcKind kind = crc_kind.value_or(CrcKind::kCrc64Nvme);
  std::vector<uint64_t> piece_crcs(plan.segments.size(), 0);
  std::atomic<bool> failed{false};
  std::mutex why_mu;
  std::string why;  // the first failure's
  const auto fail = [&](std::string text) {
    std::lock_guard<std::mutex> lock(why_mu);
    if (why.empty()) why = std::move(text);
    failed = true;
  };
  const RangeSink to_file = [&](int64_t offset, std::string_view data) {
    if (failed) return Status::Error("the transfer was abandoned");
    return file->WriteAt(offset, data);
  };
  // The fetches run beside the copies below.
  std::thread fetching([&] {
    fetcher.Each(
        plan.segments.size(),
        [&](size_t i) -> std::optional<ByteRange> {
          const DeltaSegment& s = plan.segments[i];
          if (s.from_old) return std::nullopt;
          return ByteRange{static_cast<int64_t>(s.start), static_cast<int64_t>(s.length)};
        },
        shape, kDeltaRequests, nullptr, to_file, crc_kind, [&] { return !failed; },
        [&](size_t i, RangeResult& r) {
          if (!r.status.ok()) {
            fail(Refused(r));
            return false;
          }
          piece_crcs[i] = r.crc;
          return true;
        });
  });
  // Meanwhile the unchanged stretches come from the previous copy, and the
  // directory and end records from what was fetched first.
  std::string buffer(1 << 20, '\0');
  for (size_t i = 0; i < plan.segments.size() && !failed; ++i) {
    const DeltaSegment& s = plan.segments[i];
    if (!s.from_old) continue;
    for (uint64_t at = 0; at < s.length && !failed;) {
      size_t got = 0;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), s.length - at));
      const std::string_view piece(buffer.data(), want);
      if (!old_file->ReadAt(s.old_start + at, buffer.data(), want, &got).ok() || got != want ||
          !file->WriteAt(static_cast<int64_t>(s.start + at), piece).ok()) {
        fail("write failed: a piece could not be copied");
        break;
      }
      if (crc_kind) piece_crcs[i] = CrcOf(kind, piece_crcs[i], piece);
      at += got;
    }
  }
  const std::string_view directory_bytes = new_archive->TailFrom(directory);
  if (!failed && !file->WriteAt(static_cast<int64_t>(directory), directory_bytes).ok()) {
    fail("write failed: a piece could not be copied");
  }
  fetching.join();
  // Read no more of the previous copy: on Windows it is replaced next.
  old_file.reset();
  if (failed) return refuse(why);
  bool whole;
  if (crc_kind) {
    uint64_t crc = 0;
    for (size_t i = 0; i < plan.segments.size(); ++i) {
      crc = CrcCombine(kind, crc, piece_crcs[i], plan.segments[i].length);
    }
    crc = CrcCombine(kind, crc, CrcOf(kind, 0, directory_bytes), directory_bytes.size());
    whole = CrcBytes(check->kind, crc) == check->expected;
  } else {
    whole = Verify(file.get(), size, check, plan.reused);
  }
  if (!whole) {
    return refuse(check ? "check failed: the " + check->name + " of the whole"
                        : "check failed: an entry's CRC-32");
  }
  if (Status st = PutInPlace(d, key, target, std::move(file)); !st.ok()) return st;
  *size_out = size;
  return Status();
}
