// Reading ZIP archives: the central directory (with ZIP64), and each entry's
// data as a stream of stored or DEFLATE-compressed bytes whose size and
// CRC-32 are checked at its end.
#ifndef LAUNCHER_INSTALL_ZIP_READER_H_
#define LAUNCHER_INSTALL_ZIP_READER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "platform/file_system.h"

// One entry as its central directory record describes it. The views point
// into the archive's copy of its directory: they live as long as the
// archive (or, for a table of one's own, as long as its storage).
struct ZipEntry {
  std::string_view name;    // raw bytes from the central directory
  std::string_view record;  // the whole record, byte for byte as in the archive
  uint8_t creator = 0;      // high byte of "version made by"
  uint32_t external_attrs = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  uint64_t data_offset = 0;  // where the data starts, once the local header was read
  // Its local header holds times the record does not (an Info-ZIP "UT"
  // field with access or creation time), so equal records do not show
  // equal local headers.
  bool local_times = false;

  bool has_data_descriptor() const { return flags & 0x8; }
};

// Whether two records describe equal entries wherever they lie: equal but
// for their local header offsets (also a ZIP64 one) and the access and
// creation times that some writers (bsdtar) copy from the local header into
// the record's "UT" field, which say nothing of the content.
bool SameRecord(std::string_view a, std::string_view b);

// The entries of an archive, read on demand: an archive keeps its directory
// as it came, not a decoded copy of every entry.
class EntryTable {
 public:
  virtual ~EntryTable() = default;
  virtual size_t size() const = 0;
  virtual ZipEntry at(size_t i) const = 0;
  // at(i).name, quicker.
  virtual std::string_view name(size_t i) const { return at(i).name; }
};

// The decompressed bytes of one entry.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  // Reads up to `n` bytes; `*got` is 0 only at the end of the entry, after
  // the size and CRC-32 checks passed. Fails with "unexpected EOF",
  // "zip: checksum error", "flate: corrupt input before offset N" or the
  // file's read failure.
  virtual Status Read(char* buf, size_t n, size_t* got) = 0;
};

// Whether `local`, an entry's whole local header (30 bytes, name and extra
// field), agrees with its central directory record: the same version,
// flags, method, time and date, CRC-32 and sizes (zero where a data
// descriptor follows, or ZIP64's marks with the same sizes in its extra
// field), name, and the same data in every extra field that both show.
bool LocalHeaderAgrees(std::string_view local, const ZipEntry& entry);

class ZipArchive : public EntryTable {
 public:
  // Opens the archive at `path` and reads its central directory. Fails with
  // "open <path>: <reason>", "zip: not a valid zip file", "unexpected EOF",
  // "zip: invalid comment length", a message naming an impossible entry
  // count, or "zip: entry \"<name>\" overlaps ..." when an entry's bytes
  // overlap another entry's or the central directory.
  static Status Open(FileSystem& fs, const std::string& path, std::unique_ptr<ZipArchive>* out);

  // Reads only the central directory of the archive in `file` (its local
  // headers are neither read nor checked). Fails as Open does.
  static Status OpenDirectory(std::unique_ptr<RandomAccessFile> file,
                              std::unique_ptr<ZipArchive>* out);

  // Reads the central directory of an archive of `size` bytes of which only
  // `*tail`, its bytes from `base` on, is at hand; the archive takes those
  // bytes over (its directory is not copied) and reads nothing else
  // (OpenEntry fails). When the directory needs bytes before `base`, fails
  // and sets `*missed` to the first of them (else it stays as it was); on
  // any failure `*tail` is left as it was.
  static Status OpenTail(std::string* tail, uint64_t base, uint64_t size,
                         std::unique_ptr<ZipArchive>* out, uint64_t* missed);

  size_t size() const override { return slots_.size(); }
  ZipEntry at(size_t i) const override;
  std::string_view name(size_t i) const override;
  uint64_t directory_offset() const { return directory_offset_; }

  // For an archive read by OpenTail: its bytes from `offset` (at least
  // `base`) to its end.
  std::string_view TailFrom(uint64_t offset) const;

  // Opens an entry's data: checks its local header and its method. Fails
  // with "zip: not a valid zip file" or "zip: unsupported compression
  // algorithm". The reader must not outlive the archive.
  Status OpenEntry(const ZipEntry& entry, std::unique_ptr<EntryReader>* reader);

 private:
  // Where an entry's record lies in `bytes_`, and the size of its local
  // header once that was read (0 before). Eight bytes an entry: the table
  // of a large archive stays small beside its directory.
  struct Slot {
    uint32_t record_at;
    uint32_t header_size;
  };

  Status ReadDirectory(std::string* held, uint64_t held_base);
  Status CheckLayout();
  static Status Overlap(const ZipEntry& e, const char* what);

  std::unique_ptr<RandomAccessFile> file_;
  uint64_t directory_offset_ = 0;
  // The directory's records as in the archive (with OpenTail, the bytes
  // from `bytes_base_` to the end, the records among them).
  std::string bytes_;
  uint64_t bytes_base_ = 0;
  std::vector<Slot> slots_;
};

#endif  // LAUNCHER_INSTALL_ZIP_READER_H_
