/*
 * Computes SHA-1, SHA-256 and MD5 through OpenSSL's EVP interface. NewPlatformHash maps the kind
 * to an algorithm and hands it to a digest object, which owns one context from construction to
 * destruction.
 */
#include <openssl/evp.h>

#include <cstdlib>

#include "s3/digest.h"

namespace {

class EvpDigest : public StreamDigest {
 public:
  explicit EvpDigest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    // A constructor has no status to return, and a digest without a working context could only
    // give wrong bytes, so the process stops.
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) std::abort();
  }
  ~EvpDigest() override { EVP_MD_CTX_free(ctx_); }
  void Update(std::string_view data) override { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string Finish() override {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // OpenSSL writes the real length to n, for example 32 for SHA-256, and only that much of the
    // buffer is returned. The context is finalized here, so no Update may follow.
    EVP_DigestFinal_ex(ctx_, out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

const EVP_MD* HashOf(DigestKind kind) {
  switch (kind) {
    case DigestKind::kSha1:
      return EVP_sha1();
    case DigestKind::kSha256:
      return EVP_sha256();
    case DigestKind::kMd5:
      return EVP_md5();
    case DigestKind::kCrc64Nvme:
    case DigestKind::kCrc32:
    case DigestKind::kCrc32c:
      break;  // computed by the launcher itself (s3/digest.cc)
  }
  // Reached for the CRC kinds, which NewDigest keeps away from here.
  std::abort();
}

}  // namespace

std::unique_ptr<StreamDigest> NewPlatformHash(DigestKind kind) {
  return std::make_unique<EvpDigest>(HashOf(kind));
}
