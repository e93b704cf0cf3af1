#include "s3/digest.h"

#include "base/crc.h"

namespace {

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
        crc32_ = Crc32(crc32_, data);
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
