// Reading ZIP archives: the central directory (with ZIP64), and each entry's
// data as a stream of stored or DEFLATE-compressed bytes whose size and
// CRC-32 are checked at its end.
#ifndef LAUNCHER_INSTALL_ZIP_READER_H_
#define LAUNCHER_INSTALL_ZIP_READER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/file_system.h"

struct ZipEntry {
  std::string name;     // raw bytes from the central directory
  uint8_t creator = 0;  // high byte of "version made by"
  uint32_t external_attrs = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  uint64_t data_offset = 0;  // where the data starts, once the local header was read
  // The entry's central directory record with its local header offset
  // (also a ZIP64 one) zeroed: equal records describe equal entries
  // wherever they lie.
  std::string record;
  // Its local header holds times the record does not (an Info-ZIP "UT"
  // field with access or creation time), so equal records do not show
  // equal local headers.
  bool local_times = false;

  bool has_data_descriptor() const { return flags & 0x8; }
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

class ZipArchive {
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

  const std::vector<ZipEntry>& entries() const { return entries_; }
  uint64_t directory_offset() const { return directory_offset_; }

  // Opens an entry's data: checks its local header and its method. Fails
  // with "zip: not a valid zip file" or "zip: unsupported compression
  // algorithm". The reader must not outlive the archive.
  Status OpenEntry(const ZipEntry& entry, std::unique_ptr<EntryReader>* reader);

 private:
  Status ReadDirectory();
  Status CheckLayout();
  static Status Overlap(const ZipEntry& e, const char* what);

  std::unique_ptr<RandomAccessFile> file_;
  uint64_t directory_offset_ = 0;
  std::vector<ZipEntry> entries_;
};

#endif  // LAUNCHER_INSTALL_ZIP_READER_H_
