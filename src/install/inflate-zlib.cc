/*
 * Implements RawInflater with one zlib stream, whose state carries over between calls of Feed and
 * Run; the checksum comes from the program's own Crc32.
 */
#include <zlib.h>

#include <cstring>
#include <string_view>

#include "base/crc.h"
#include "install/inflate.h"

namespace {

class ZlibInflater : public RawInflater {
 public:
  ZlibInflater() {
    // Null allocator fields make zlib use its own allocation functions.
    std::memset(&z_, 0, sizeof z_);
    // Negative window bits select raw DEFLATE, without a zlib header or trailer.
    inflateInit2(&z_, -MAX_WBITS);
  }
  ~ZlibInflater() override { inflateEnd(&z_); }

  void Feed(const char* data, size_t n) override {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(n);
  }
  size_t InputLeft() const override { return z_.avail_in; }
  uint64_t Consumed() const override { return z_.total_in; }

  Result Run(char* out, size_t cap, size_t* produced) override {
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(cap);
    const int rc = inflate(&z_, Z_NO_FLUSH);
    *produced = cap - z_.avail_out;
    if (rc == Z_STREAM_END) return Result::kEnd;
    // Z_BUF_ERROR means that no progress was possible, as when the input is used up; the stream
    // can go on after the next Feed.
    return rc == Z_OK || rc == Z_BUF_ERROR ? Result::kOk : Result::kCorrupt;
  }

 private:
  z_stream z_;
};

}  // namespace

std::unique_ptr<RawInflater> NewRawInflater() { return std::make_unique<ZlibInflater>(); }

// Folded by carry-less multiplication where the processor can: zlib's
// tables take about ten times as long.
uint32_t UpdateCrc32(uint32_t crc, const char* data, size_t n) {
  return Crc32(crc, std::string_view(data, n));
}
