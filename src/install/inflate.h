// Raw DEFLATE decompression and CRC-32, behind one small interface: zlib
// everywhere, or Intel's ISA-L where the build found it (x86-64), which
// inflates markedly faster.
#ifndef LAUNCHER_INSTALL_INFLATE_H_
#define LAUNCHER_INSTALL_INFLATE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

class RawInflater {
 public:
  enum class Result { kOk, kEnd, kCorrupt };

  virtual ~RawInflater() = default;

  // Hands over more compressed bytes; call only once InputLeft() is 0. The
  // bytes must stay valid until they are consumed.
  virtual void Feed(const char* data, size_t n) = 0;
  virtual size_t InputLeft() const = 0;

  // Decompresses into `out`, at most `cap` bytes; kEnd once the stream's
  // last block is done, kCorrupt when the data is not valid DEFLATE.
  virtual Result Run(char* out, size_t cap, size_t* produced) = 0;

  // Compressed bytes consumed so far.
  virtual uint64_t Consumed() const = 0;
};

std::unique_ptr<RawInflater> NewRawInflater();

// The CRC-32 of ZIP (and gzip), continued from `crc` (0 to start).
uint32_t UpdateCrc32(uint32_t crc, const char* data, size_t n);

#endif  // LAUNCHER_INSTALL_INFLATE_H_
