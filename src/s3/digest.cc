#include "s3/digest.h"

#include <zlib.h>

#include <array>

namespace {

// Slice-by-8 tables of a reflected CRC of width 32 or 64.
template <typename T>
struct CrcTables {
  explicit CrcTables(T reversed_poly) {
    for (unsigned i = 0; i < 256; ++i) {
      T c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ reversed_poly : c >> 1;
      t[0][i] = c;
    }
    for (unsigned i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
  }
  std::array<std::array<T, 256>, 8> t;
};

template <typename T>
T UpdateReflected(const CrcTables<T>& tables, T crc, std::string_view data) {
  const auto& t = tables.t;
  crc = ~crc;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];  // little-endian load
    word ^= static_cast<uint64_t>(crc);
    crc = t[7][word & 0xff] ^ t[6][(word >> 8) & 0xff] ^ t[5][(word >> 16) & 0xff] ^
          t[4][(word >> 24) & 0xff] ^ t[3][(word >> 32) & 0xff] ^ t[2][(word >> 40) & 0xff] ^
          t[1][(word >> 48) & 0xff] ^ t[0][word >> 56];
  }
  for (; n > 0; --n, ++p) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xff];
  return ~crc;
}

template <typename T>
std::string BigEndian(T value) {
  std::string out(sizeof(T), '\0');
  for (size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<char>(value >> (8 * (sizeof(T) - 1 - i)));
  }
  return out;
}

class CrcDigest : public StreamDigest {
 public:
  explicit CrcDigest(DigestKind kind) : kind_(kind) {}
  void Update(std::string_view data) override {
    switch (kind_) {
      case DigestKind::kCrc32:
        // zlib takes at most 4 GiB a call.
        while (!data.empty()) {
          const size_t n = std::min<size_t>(data.size(), 1u << 30);
          crc32_ = static_cast<uint32_t>(
              ::crc32(crc32_, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n)));
          data.remove_prefix(n);
        }
        break;
      case DigestKind::kCrc32c:
        crc32_ = Crc32c(crc32_, data);
        break;
      default:
        crc64_ = Crc64Nvme(crc64_, data);
        break;
    }
  }
  std::string Finish() override {
    return kind_ == DigestKind::kCrc64Nvme ? BigEndian(crc64_) : BigEndian(crc32_);
  }

 private:
  DigestKind kind_;
  uint32_t crc32_ = 0;
  uint64_t crc64_ = 0;
};

}  // namespace

uint32_t Crc32c(uint32_t crc, std::string_view data) {
  static const CrcTables<uint32_t> tables(0x82F63B78u);
  return UpdateReflected(tables, crc, data);
}

uint64_t Crc64Nvme(uint64_t crc, std::string_view data) {
  static const CrcTables<uint64_t> tables(0x9A6C9329AC4BC9B5ull);
  return UpdateReflected(tables, crc, data);
}

std::unique_ptr<StreamDigest> NewDigest(DigestKind kind) {
  switch (kind) {
    case DigestKind::kCrc64Nvme:
    case DigestKind::kCrc32:
    case DigestKind::kCrc32c:
      return std::make_unique<CrcDigest>(kind);
    default:
      return NewPlatformHash(kind);
  }
}
