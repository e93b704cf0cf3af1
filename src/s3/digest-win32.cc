// BCrypt's hash providers, opened once each and shared: an algorithm handle
// may be used from several threads at once.
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <cstdlib>

#include "s3/digest.h"

namespace {

BCRYPT_ALG_HANDLE Provider(DigestKind kind) {
  static BCRYPT_ALG_HANDLE md5 = nullptr, sha1 = nullptr, sha256 = nullptr;
  static const bool opened = [] {
    return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&md5, BCRYPT_MD5_ALGORITHM, nullptr, 0)) &&
           BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&sha1, BCRYPT_SHA1_ALGORITHM, nullptr, 0)) &&
           BCRYPT_SUCCESS(
               BCryptOpenAlgorithmProvider(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
  }();
  if (!opened) std::abort();  // the system's own hashes are always there
  switch (kind) {
    case DigestKind::kSha1:
      return sha1;
    case DigestKind::kSha256:
      return sha256;
    case DigestKind::kMd5:
      return md5;
    case DigestKind::kCrc64Nvme:
    case DigestKind::kCrc32:
    case DigestKind::kCrc32c:
      break;  // computed by the launcher itself (s3/digest.cc)
  }
  std::abort();
}

class BcryptDigest : public StreamDigest {
 public:
  explicit BcryptDigest(DigestKind kind) : size_(DigestLength(kind)) {
    if (!BCRYPT_SUCCESS(BCryptCreateHash(Provider(kind), &hash_, nullptr, 0, nullptr, 0, 0))) {
      std::abort();
    }
  }
  ~BcryptDigest() override { BCryptDestroyHash(hash_); }
  void Update(std::string_view data) override {
    while (!data.empty()) {
      const ULONG n = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
      BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
      data.remove_prefix(n);
    }
  }
  std::string Finish() override {
    std::string out(size_, '\0');
    BCryptFinishHash(hash_, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(size_), 0);
    return out;
  }

 private:
  size_t size_;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

std::unique_ptr<StreamDigest> NewPlatformHash(DigestKind kind) {
  return std::make_unique<BcryptDigest>(kind);
}
