/*
 * Serialises a list of test entries into the bytes of a ZIP archive, held in one string. Each pass
 * of the loop appends a local header and the entry's data to the output, and builds the matching
 * central record in a second string. That directory is appended after the last entry, followed by
 * the end records. Overrides in the entries replace computed values as they are written, so
 * headers can disagree with the data they describe.
 */
#include "support/zip_writer.h"

#include <zlib.h>

namespace {

// Low byte first, and bits above 16 are dropped. Put32 and Put64 build on this, so 0x04034b50
// comes out as 50 4b 03 04.
void Put16(std::string* s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string* s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}
void Put64(std::string* s, uint64_t v) {
  Put32(s, static_cast<uint32_t>(v));
  Put32(s, static_cast<uint32_t>(v >> 32));
}

// Negative window bits give a raw deflate stream without the zlib header and trailer, as ZIP
// expects. The buffer is sized from deflateBound so that one Z_FINISH call can complete, then cut
// to the bytes produced.
std::string Deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string BuildZip(const TestArchive& archive) {
  std::string out, directory;
  for (const TestEntry& e : archive.entries) {
    const std::string stored = e.method == 8 ? Deflate(e.data) : e.data;
    const uint32_t crc = e.crc.value_or(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const uint64_t usize = e.usize.value_or(e.data.size());
    // Must be read before the local header is appended. A first entry "a" storing "hi" takes 30 +
    // 1 + 2 bytes, so the second starts at 33.
    const uint64_t offset = out.size();
    const uint16_t flags = e.descriptor ? 0x8 : 0;
    std::string extra;
    if (e.zip64) {
      Put16(&extra, 1);
      // Three 8-byte values follow.
      Put16(&extra, 24);
      Put64(&extra, usize);
      Put64(&extra, stored.size());
      Put64(&extra, offset);
    }
    const uint32_t csize32 =
        e.zip64 ? 0xFFFFFFFF : e.csize.value_or(static_cast<uint32_t>(stored.size()));
    const uint32_t usize32 = e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(usize);
    Put32(&out, 0x04034b50);
    Put16(&out, 20);
    Put16(&out, flags);
    Put16(&out, e.method);
    Put32(&out, 0);  // time and date
    Put32(&out, e.descriptor ? 0 : crc);
    Put32(&out, e.descriptor ? 0 : (e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(stored.size())));
    Put32(&out, e.descriptor ? 0 : usize32);
    Put16(&out, static_cast<uint32_t>(e.name.size()));
    Put16(&out, 0);
    out += e.name + stored;
    if (e.descriptor) {
      if (e.descriptor_signature) Put32(&out, 0x08074b50);
      Put32(&out, e.descriptor_crc.value_or(crc));
      Put32(&out, static_cast<uint32_t>(stored.size()));
      Put32(&out, static_cast<uint32_t>(usize));
    }
    Put32(&directory, 0x02014b50);
    // The creator goes in the high byte: 3 gives 0x0314.
    Put16(&directory, static_cast<uint32_t>(e.creator) << 8 | 20);
    Put16(&directory, 20);
    Put16(&directory, flags);
    Put16(&directory, e.method);
    Put32(&directory, 0);
    Put32(&directory, crc);
    Put32(&directory, csize32);
    Put32(&directory, usize32);
    Put16(&directory, static_cast<uint32_t>(e.name.size()));
    Put16(&directory, static_cast<uint32_t>(extra.size()));
    Put16(&directory, 0);  // comment
    Put16(&directory, 0);  // disk
    Put16(&directory, 0);  // internal attributes
    Put32(&directory, e.external_attrs);
    Put32(&directory,
          e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(e.local_offset.value_or(offset)));
    directory += e.name + extra;
  }
  const uint64_t dir_offset = out.size();
  out += directory;
  const uint64_t count = archive.entries.size();
  if (archive.zip64_end) {
    const uint64_t end64 = out.size();
    Put32(&out, 0x06064b50);
    // Counts the bytes after this field: 2 + 2 + 4 + 4 + 4 * 8.
    Put64(&out, 44);
    Put16(&out, 45);
    Put16(&out, 45);
    Put32(&out, 0);
    Put32(&out, 0);
    Put64(&out, count);
    Put64(&out, count);
    Put64(&out, directory.size());
    Put64(&out, dir_offset);
    Put32(&out, 0x07064b50);
    Put32(&out, 0);
    Put64(&out, end64);
    Put32(&out, 1);
  }
  Put32(&out, 0x06054b50);
  Put32(&out, 0);
  // An explicit count wins even with a ZIP64 end record.
  const uint16_t declared =
      archive.declared_count.value_or(archive.zip64_end ? 0xFFFF : static_cast<uint16_t>(count));
  Put16(&out, declared);
  Put16(&out, declared);
  Put32(&out, static_cast<uint32_t>(directory.size()));
  Put32(&out, archive.zip64_end ? 0xFFFFFFFF : static_cast<uint32_t>(dir_offset));
  Put16(&out, static_cast<uint32_t>(archive.comment.size()));
  return out + archive.comment;
}
