#include "install/zip_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "install/inflate.h"

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kDirectorySignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr size_t kEndSize = 22;
constexpr size_t kInputChunk = 256 * 1024;

Status NotZip() { return Status::Error("zip: not a valid zip file"); }
Status UnexpectedEof() { return Status::Error("unexpected EOF"); }

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const unsigned char* p) {
  return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

// Reads exactly `n` bytes at `offset`; a short read is "unexpected EOF".
Status ReadFull(RandomAccessFile& f, uint64_t offset, void* buf, size_t n) {
  size_t got;
  Status st = f.ReadAt(offset, static_cast<char*>(buf), n, &got);
  if (!st.ok()) return st;
  return got == n ? Status() : UnexpectedEof();
}

// Reads the central directory front to back through one buffer.
class DirectoryCursor {
 public:
  DirectoryCursor(RandomAccessFile& f, uint64_t offset) : f_(f), offset_(offset) {}

  // Appends the next `n` bytes to `*out`.
  Status ReadOnto(std::string* out, size_t n) {
    while (n > 0) {
      if (pos_ == buf_.size()) {
        buf_.resize(kInputChunk);
        size_t got;
        Status st = f_.ReadAt(offset_, buf_.data(), buf_.size(), &got);
        if (!st.ok()) return st;
        if (got == 0) return UnexpectedEof();
        buf_.resize(got);
        offset_ += got;
        pos_ = 0;
      }
      const size_t take = std::min(n, buf_.size() - pos_);
      out->append(buf_.data() + pos_, take);
      pos_ += take;
      n -= take;
    }
    return Status();
  }

 private:
  RandomAccessFile& f_;
  uint64_t offset_;
  std::vector<char> buf_;
  size_t pos_ = 0;
};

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

// The ZIP64 extra field's values for those of `*e` that hold the 32-bit
// escape; returns where in `extra` the offset was (npos when it was not
// there).
size_t ApplyZip64Extra(std::string_view extra, ZipEntry* e) {
  for (size_t at = 0; at + 4 <= extra.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data() + at);
    const uint16_t id = Le16(p), size = Le16(p + 2);
    if (at + 4 + size > extra.size()) return std::string::npos;
    if (id == 0x0001) {
      size_t field = at + 4;
      size_t left = size;
      for (uint64_t* value :
           {&e->uncompressed_size, &e->compressed_size, &e->local_header_offset}) {
        if (*value != 0xFFFFFFFF) continue;
        if (left < 8) return std::string::npos;
        *value = Le64(reinterpret_cast<const unsigned char*>(extra.data() + field));
        if (value == &e->local_header_offset) return field;
        field += 8;
        left -= 8;
      }
      return std::string::npos;
    }
    at += 4 + size;
  }
  return std::string::npos;
}

// Where, in a central extra field, an Info-ZIP "UT" field holds times that
// its flags (the local copy's) announce besides the modification time: the
// access or creation time, which the local header carries and the central
// one usually does not. `*begin` and `*end` bound the bytes after the
// modification time (empty when the record shows none of them). False when
// there is no such field.
bool LocalOnlyTimes(std::string_view extra, size_t* begin, size_t* end) {
  for (size_t at = 0; at + 4 <= extra.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data() + at);
    const uint16_t id = Le16(p), size = Le16(p + 2);
    if (at + 4 + size > extra.size()) return false;
    if (id == 0x5455 && size >= 1) {
      if (!(p[4] & 0x06)) return false;
      const size_t kept = (p[4] & 0x01) ? 5 : 1;  // the flags and the modification time
      *begin = at + 4 + std::min<size_t>(kept, size);
      *end = at + 4 + size;
      return true;
    }
    at += 4 + size;
  }
  return false;
}

// A record's fixed fields, name and ZIP64 values.
ZipEntry Decode(std::string_view record) {
  const auto* h = reinterpret_cast<const unsigned char*>(record.data());
  ZipEntry e;
  e.record = record;
  e.creator = h[5];
  e.flags = Le16(h + 8);
  e.method = Le16(h + 10);
  e.crc32 = Le32(h + 16);
  e.compressed_size = Le32(h + 20);
  e.uncompressed_size = Le32(h + 24);
  e.external_attrs = Le32(h + 38);
  e.local_header_offset = Le32(h + 42);
  const size_t name_size = Le16(h + 28);
  e.name = record.substr(46, name_size);
  const std::string_view extra = record.substr(46 + name_size, Le16(h + 30));
  ApplyZip64Extra(extra, &e);
  size_t begin, end;
  e.local_times = LocalOnlyTimes(extra, &begin, &end);
  return e;
}

// The size of the record that starts at `h`.
size_t RecordSize(const unsigned char* h) {
  return 46 + static_cast<size_t>(Le16(h + 28)) + Le16(h + 30) + Le16(h + 32);
}

// The data of each extra field in `extra`, by its id; false when the fields
// do not fill it exactly.
bool ExtraFields(std::string_view extra, std::map<uint16_t, std::string_view>* fields) {
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data() + at);
    const uint16_t id = Le16(p), size = Le16(p + 2);
    if (at + 4 + size > extra.size()) return false;
    fields->emplace(id, extra.substr(at + 4, size));
    at += 4 + size;
  }
  return at == extra.size();
}

// `record` with what says nothing of the entry's content zeroed: its local
// header offset, a ZIP64 one, and times only a local header should hold.
std::string Normalized(std::string_view record) {
  std::string out(record);
  if (out.size() < 46) return out;
  const auto* h = reinterpret_cast<const unsigned char*>(record.data());
  const size_t extra_at = 46 + Le16(h + 28), extra_size = Le16(h + 30);
  if (extra_at + extra_size > out.size()) return out;
  const std::string_view extra = record.substr(extra_at, extra_size);
  ZipEntry e;
  e.compressed_size = Le32(h + 20);
  e.uncompressed_size = Le32(h + 24);
  e.local_header_offset = Le32(h + 42);
  const size_t offset64 = ApplyZip64Extra(extra, &e);
  out.replace(42, 4, 4, '\0');
  if (offset64 != std::string::npos) out.replace(extra_at + offset64, 8, 8, '\0');
  size_t begin, end;
  if (LocalOnlyTimes(extra, &begin, &end)) {
    out.replace(extra_at + begin, end - begin, end - begin, '\0');
  }
  return out;
}

}  // namespace

bool SameRecord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Normalized(a) == Normalized(b);
}

bool LocalHeaderAgrees(std::string_view local, const ZipEntry& e) {
  const auto* l = reinterpret_cast<const unsigned char*>(local.data());
  const auto* c = reinterpret_cast<const unsigned char*>(e.record.data());
  if (local.size() < 30 || e.record.size() < 46 || Le32(l) != kLocalSignature) return false;
  const size_t name_size = Le16(l + 26), extra_size = Le16(l + 28);
  const size_t record_extra_at = 46 + Le16(c + 28), record_extra_size = Le16(c + 30);
  if (local.size() != 30 + name_size + extra_size ||
      e.record.size() < record_extra_at + record_extra_size) {
    return false;
  }
  // Version needed, flags, method, time and date stand alike in both.
  if (std::memcmp(l + 4, c + 6, 10) != 0) return false;
  bool zip64 = false;
  for (int i = 0; i < 3; ++i) {
    const uint32_t here = Le32(l + 14 + 4 * i), there = Le32(c + 16 + 4 * i);
    const bool deferred = e.has_data_descriptor() && here == 0;
    zip64 = zip64 || (i > 0 && here == 0xFFFFFFFF);
    if (here != there && !deferred && !(i > 0 && here == 0xFFFFFFFF)) return false;
  }
  if (local.substr(30, name_size) != e.name) return false;
  std::map<uint16_t, std::string_view> mine, theirs;
  if (!ExtraFields(local.substr(30 + name_size), &mine) ||
      !ExtraFields(std::string_view(e.record).substr(record_extra_at, record_extra_size),
                   &theirs)) {
    return false;
  }
  for (const auto& [id, data] : mine) {
    if (id == 0x0001) {
      // A local ZIP64 field holds both sizes, the original first.
      if (zip64 &&
          (data.size() < 16 ||
           Le64(reinterpret_cast<const unsigned char*>(data.data())) != e.uncompressed_size ||
           Le64(reinterpret_cast<const unsigned char*>(data.data()) + 8) != e.compressed_size)) {
        return false;
      }
      continue;
    }
    auto it = theirs.find(id);
    if (it == theirs.end()) continue;
    std::string_view a = data, b = it->second;
    if (id == 0x5455) {
      // The record shows the flags and at most the modification time; a
      // local header may add access and creation times.
      if (a.empty() || b.empty() || ((a[0] ^ b[0]) & 1)) return false;
      const size_t shown = (b[0] & 1) ? 5 : 1;
      if (a.size() < shown || b.size() < shown) return false;
      a = a.substr(1, shown - 1);
      b = b.substr(1, shown - 1);
    }
    if (a != b) return false;
  }
  return !zip64 || mine.count(0x0001);
}

namespace {

class ZipEntryReader : public EntryReader {
 public:
  ZipEntryReader(RandomAccessFile& f, const ZipEntry& e, uint64_t data_offset)
      : f_(f), entry_(e), next_(data_offset), left_(e.compressed_size) {
    if (e.method == 8) inflater_ = NewRawInflater();
  }

  Status Read(char* buf, size_t n, size_t* got) override {
    *got = 0;
    if (done_) return Status();
    Status st = entry_.method == 8 ? Inflate(buf, n, got) : Copy(buf, n, got);
    if (!st.ok()) return st;
    if (produced_ + *got > entry_.uncompressed_size) return UnexpectedEof();
    produced_ += *got;
    crc_ = UpdateCrc32(crc_, buf, *got);
    if (*got == 0) {
      done_ = true;
      return Finish();
    }
    return Status();
  }

 private:
  // Fills in_ with more of the entry's compressed bytes; false at their end.
  Status Refill(bool* more) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, kInputChunk));
    *more = want > 0;
    if (!*more) return Status();
    in_.resize(want);
    Status st = ReadFull(f_, next_, in_.data(), want);
    if (!st.ok()) return st;
    next_ += want;
    left_ -= want;
    in_pos_ = 0;
    return Status();
  }

  Status Copy(char* buf, size_t n, size_t* got) {
    if (in_pos_ == in_.size()) {
      bool more;
      Status st = Refill(&more);
      if (!st.ok() || !more) return st;
    }
    *got = std::min(n, in_.size() - in_pos_);
    std::memcpy(buf, in_.data() + in_pos_, *got);
    in_pos_ += *got;
    return Status();
  }

  Status Inflate(char* buf, size_t n, size_t* got) {
    while (*got == 0 && !stream_end_) {
      // An inflater may hold input of its own, so an empty input is asked
      // once more before the data counts as ending inside the stream.
      bool exhausted = false;
      if (inflater_->InputLeft() == 0) {
        bool more;
        Status st = Refill(&more);
        if (!st.ok()) return st;
        exhausted = !more;
        if (more) inflater_->Feed(in_.data(), in_.size());
      }
      const uint64_t consumed = inflater_->Consumed();
      const RawInflater::Result r = inflater_->Run(buf, n, got);
      // No progress at all would loop forever; only broken data does that.
      if (r == RawInflater::Result::kCorrupt ||
          (r == RawInflater::Result::kOk && *got == 0 && inflater_->Consumed() == consumed &&
           inflater_->InputLeft() > 0)) {
        return Status::Error("flate: corrupt input before offset " +
                             std::to_string(inflater_->Consumed()));
      }
      stream_end_ = r == RawInflater::Result::kEnd;
      if (*got == 0 && !stream_end_ && exhausted) return UnexpectedEof();
    }
    return Status();
  }

  // The checks at the end of the data: size, then the descriptor's CRC-32,
  // then the computed CRC-32.
  Status Finish() {
    if (produced_ != entry_.uncompressed_size) return UnexpectedEof();
    if (entry_.has_data_descriptor()) {
      unsigned char d[8];
      const uint64_t at = next_ + left_;  // just past the compressed data
      Status st = ReadFull(f_, at, d, 4);
      if (!st.ok()) return st;
      uint32_t crc = Le32(d);
      if (crc == kDescriptorSignature) {
        st = ReadFull(f_, at + 4, d + 4, 4);
        if (!st.ok()) return st;
        crc = Le32(d + 4);
      }
      if (crc != entry_.crc32) return Status::Error("zip: checksum error");
    } else if (entry_.crc32 == 0) {
      return Status();
    }
    return crc_ == entry_.crc32 ? Status() : Status::Error("zip: checksum error");
  }

  RandomAccessFile& f_;
  const ZipEntry entry_;
  uint64_t next_;  // file offset of the next compressed byte to read
  uint64_t left_;  // compressed bytes not yet read
  std::vector<char> in_;
  size_t in_pos_ = 0;
  std::unique_ptr<RawInflater> inflater_;
  bool stream_end_ = false;
  bool done_ = false;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace

Status ZipArchive::Open(FileSystem& fs, const std::string& path, std::unique_ptr<ZipArchive>* out) {
  auto archive = std::unique_ptr<ZipArchive>(new ZipArchive);
  Status st = fs.OpenRandomAccess(path, &archive->file_);
  if (!st.ok()) return st;
  st = archive->ReadDirectory(nullptr, 0);
  if (!st.ok()) return st;
  st = archive->CheckLayout();
  if (!st.ok()) return st;
  *out = std::move(archive);
  return Status();
}

Status ZipArchive::OpenDirectory(std::unique_ptr<RandomAccessFile> file,
                                 std::unique_ptr<ZipArchive>* out) {
  auto archive = std::unique_ptr<ZipArchive>(new ZipArchive);
  archive->file_ = std::move(file);
  Status st = archive->ReadDirectory(nullptr, 0);
  if (!st.ok()) return st;
  *out = std::move(archive);
  return Status();
}

Status ZipArchive::OpenTail(std::string* tail, uint64_t base, uint64_t size,
                            std::unique_ptr<ZipArchive>* out, uint64_t* missed) {
  if (base > size || tail->size() != size - base) return UnexpectedEof();
  auto archive = std::unique_ptr<ZipArchive>(new ZipArchive);
  archive->file_ = std::make_unique<TailFile>(size, base, tail, missed);
  Status st = archive->ReadDirectory(tail, base);
  archive->file_.reset();
  if (!st.ok()) return st;
  *out = std::move(archive);
  return Status();
}

ZipEntry ZipArchive::at(size_t i) const {
  const Slot& slot = slots_[i];
  const auto* h = reinterpret_cast<const unsigned char*>(bytes_.data()) + slot.record_at;
  ZipEntry e = Decode(std::string_view(bytes_).substr(slot.record_at, RecordSize(h)));
  if (slot.header_size != 0) e.data_offset = e.local_header_offset + slot.header_size;
  return e;
}

std::string_view ZipArchive::name(size_t i) const {
  const auto* h = reinterpret_cast<const unsigned char*>(bytes_.data()) + slots_[i].record_at;
  return std::string_view(bytes_).substr(slots_[i].record_at + 46, Le16(h + 28));
}

std::string_view ZipArchive::TailFrom(uint64_t offset) const {
  return std::string_view(bytes_).substr(static_cast<size_t>(offset - bytes_base_));
}

// With `held`, the archive's bytes from `held_base` on, the records are read
// there and those bytes taken over; else they are read from the file into
// one buffer, as they are.
Status ZipArchive::ReadDirectory(std::string* held, uint64_t held_base) {
  RandomAccessFile& f = *file_;
  const uint64_t size = f.Size();
  // The end record is the last 22 bytes unless a comment of up to 65,535
  // bytes follows it.
  const uint64_t tail_size = std::min<uint64_t>(size, kEndSize + 65535);
  std::vector<unsigned char> tail(tail_size);
  Status st = ReadFull(f, size - tail_size, tail.data(), tail.size());
  if (!st.ok()) return st;
  int64_t end_at = -1;
  for (int64_t i = static_cast<int64_t>(tail_size) - static_cast<int64_t>(kEndSize); i >= 0; --i) {
    if (Le32(&tail[static_cast<size_t>(i)]) == kEndSignature) {
      end_at = i;
      break;
    }
  }
  if (end_at < 0) return NotZip();
  const unsigned char* end = &tail[static_cast<size_t>(end_at)];
  if (static_cast<uint64_t>(end_at) + kEndSize + Le16(end + 20) > tail_size) {
    return Status::Error("zip: invalid comment length");
  }
  uint64_t count = Le16(end + 10);
  uint64_t dir_offset = Le32(end + 16);
  const uint64_t end_offset = size - tail_size + static_cast<uint64_t>(end_at);
  if (end_offset >= 20) {
    unsigned char locator[20];
    if (ReadFull(f, end_offset - 20, locator, 20).ok() && Le32(locator) == kEnd64LocatorSignature) {
      unsigned char end64[56];
      const uint64_t end64_at = Le64(locator + 8);
      if (end64_at >= size || !ReadFull(f, end64_at, end64, 56).ok() ||
          Le32(end64) != kEnd64Signature) {
        return NotZip();
      }
      count = Le64(end64 + 32);
      dir_offset = Le64(end64 + 48);
    }
  }
  if (dir_offset >= size) return NotZip();
  if (count > size / 30) {
    return Status::Error("zip: the table of contents declares " + std::to_string(count) +
                         " files, impossible in an archive of " + std::to_string(size) + " bytes");
  }
  // Entries are looked up by where their record lies in one buffer of at
  // most 4 GiB: a directory that large is no archive this program ships.
  constexpr uint64_t kMaxDirectory = std::numeric_limits<uint32_t>::max();
  if (count <= (end_offset - std::min(end_offset, dir_offset)) / 46) slots_.reserve(count);
  if (held) {
    if (dir_offset < held_base) {
      char byte;
      size_t got;
      f.ReadAt(dir_offset, &byte, 1, &got);  // notes the bytes missing
      return UnexpectedEof();
    }
    const std::string_view bytes(*held);
    for (uint64_t at = dir_offset - held_base;;) {
      if (at + 4 > bytes.size()) return UnexpectedEof();
      const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
      if (Le32(h) != kDirectorySignature) break;
      if (at + 46 > bytes.size() || at + RecordSize(h) > bytes.size()) return UnexpectedEof();
      if (at > kMaxDirectory) return Status::Error("zip: the central directory is too large");
      slots_.push_back({static_cast<uint32_t>(at), 0});
      at += RecordSize(h);
    }
  } else {
    bytes_.reserve(static_cast<size_t>(
        std::min<uint64_t>(end_offset - std::min(end_offset, dir_offset), 64ull << 20)));
    DirectoryCursor cursor(f, dir_offset);
    for (;;) {
      const size_t at = bytes_.size();
      st = cursor.ReadOnto(&bytes_, 4);
      if (!st.ok()) return st;
      if (Le32(reinterpret_cast<const unsigned char*>(bytes_.data()) + at) != kDirectorySignature) {
        bytes_.resize(at);
        break;
      }
      if (!(st = cursor.ReadOnto(&bytes_, 42)).ok()) return st;
      const size_t rest =
          RecordSize(reinterpret_cast<const unsigned char*>(bytes_.data()) + at) - 46;
      if (at + 46 + rest > kMaxDirectory) {
        return Status::Error("zip: the central directory is too large");
      }
      if (!(st = cursor.ReadOnto(&bytes_, rest)).ok()) return st;
      slots_.push_back({static_cast<uint32_t>(at), 0});
    }
  }
  if (static_cast<uint16_t>(slots_.size()) != static_cast<uint16_t>(count)) return NotZip();
  slots_.shrink_to_fit();
  if (held) {
    bytes_ = std::move(*held);
    held->clear();
    bytes_base_ = held_base;
  }
  directory_offset_ = dir_offset;
  return Status();
}

// Entries whose data share bytes let a small archive expand to any size
// (one stream read by many entries); real archives never do that. Each
// entry's local header and data must lie before the central directory and
// apart from every other entry's. An entry whose local header cannot be read
// is left for OpenEntry to report.
Status ZipArchive::CheckLayout() {
  struct Span {
    uint64_t start, end;
    size_t index;
  };
  std::vector<Span> spans;
  spans.reserve(slots_.size());
  for (size_t i = 0; i < slots_.size(); ++i) {
    const ZipEntry e = at(i);
    unsigned char h[30];
    if (!ReadFull(*file_, e.local_header_offset, h, sizeof h).ok() || Le32(h) != kLocalSignature) {
      continue;
    }
    const uint32_t header_size = 30u + Le16(h + 26) + Le16(h + 28);
    const uint64_t data_at = e.local_header_offset + header_size;
    slots_[i].header_size = header_size;
    if (e.compressed_size > std::numeric_limits<uint64_t>::max() - data_at) {
      return Overlap(e, "the end of the archive");
    }
    spans.push_back({e.local_header_offset, data_at + e.compressed_size, i});
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i > 0 && spans[i].start < spans[i - 1].end)
      return Overlap(at(spans[i].index), "another entry");
    if (spans[i].end > directory_offset_)
      return Overlap(at(spans[i].index), "the central directory");
  }
  return Status();
}

Status ZipArchive::Overlap(const ZipEntry& e, const char* what) {
  return Status::Error("zip: entry \"" + std::string(e.name) + "\" overlaps " + what);
}

Status ZipArchive::OpenEntry(const ZipEntry& entry, std::unique_ptr<EntryReader>* reader) {
  if (!file_) return NotZip();
  if (entry.data_offset != 0) {  // its local header was checked when the archive was opened
    if (entry.method != 0 && entry.method != 8) {
      return Status::Error("zip: unsupported compression algorithm");
    }
    *reader = std::make_unique<ZipEntryReader>(*file_, entry, entry.data_offset);
    return Status();
  }
  unsigned char h[30];
  Status st = ReadFull(*file_, entry.local_header_offset, h, sizeof h);
  if (!st.ok() || Le32(h) != kLocalSignature) return NotZip();
  if (entry.method != 0 && entry.method != 8) {
    return Status::Error("zip: unsupported compression algorithm");
  }
  const uint64_t data_offset = entry.local_header_offset + 30 + Le16(h + 26) + Le16(h + 28);
  *reader = std::make_unique<ZipEntryReader>(*file_, entry, data_offset);
  return Status();
}
