/*
 * Chooses how a digest is computed and holds the facts about each kind. NewDigest asks CrcKindOf:
 * a CRC kind gets a CrcDigest, which carries a running value from one Update to the next, and any
 * other kind goes to the platform's hash. DigestLength fixes how many bytes CrcBytes writes.
 */
#include "s3/digest.h"

#include "base/crc.h"

namespace {

class CrcDigest : public StreamDigest {
 public:
  CrcDigest(DigestKind kind, CrcKind crc) : kind_(kind), crc_kind_(crc) {}
  // The previous value is passed back in, so data split into pieces gives the same CRC as the
  // whole.
  void Update(std::string_view data) override { crc_ = CrcOf(crc_kind_, crc_, data); }
  std::string Finish() override { return CrcBytes(kind_, crc_); }

 private:
  DigestKind kind_;
  CrcKind crc_kind_;
  // Wide enough for the 64-bit CRC; the 32-bit kinds use the low half. With no data it stays 0.
  uint64_t crc_ = 0;
};

}  // namespace

std::optional<CrcKind> CrcKindOf(DigestKind kind) {
  switch (kind) {
    case DigestKind::kCrc64Nvme:
      return CrcKind::kCrc64Nvme;
    case DigestKind::kCrc32:
      return CrcKind::kCrc32;
    case DigestKind::kCrc32c:
      return CrcKind::kCrc32c;
    case DigestKind::kSha1:
    case DigestKind::kSha256:
    case DigestKind::kMd5:
      return std::nullopt;
  }
  return std::nullopt;
}

size_t DigestLength(DigestKind kind) {
  switch (kind) {
    case DigestKind::kCrc64Nvme:
      return 8;
    case DigestKind::kCrc32:
    case DigestKind::kCrc32c:
      return 4;
    case DigestKind::kSha1:
      return 20;
    case DigestKind::kSha256:
      return 32;
    case DigestKind::kMd5:
      return 16;
  }
  return 0;
}

std::string CrcBytes(DigestKind kind, uint64_t crc) {
  const size_t n = DigestLength(kind);
  std::string out(n, '\0');
  // Most significant byte first: for the CRC-32 value cbf43926, n is 4, so the shifts are 24, 16,
  // 8 and 0 and the bytes cb, f4, 39, 26.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(crc >> (8 * (n - 1 - i)));
  return out;
}

std::unique_ptr<StreamDigest> NewDigest(DigestKind kind) {
  const std::optional<CrcKind> crc = CrcKindOf(kind);
  if (crc) return std::make_unique<CrcDigest>(kind, *crc);
  return NewPlatformHash(kind);
}
