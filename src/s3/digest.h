// Streaming digests of whole objects: the CRCs and hashes that S3 gives as
// an object's checksum, and MD5 (a single-part upload's ETag). The hashes
// come from the platform's own cryptography (OpenSSL on POSIX, BCrypt on
// Windows); the CRCs are computed here (s3/crc.h).
#ifndef LAUNCHER_S3_DIGEST_H_
#define LAUNCHER_S3_DIGEST_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crc.h"

enum class DigestKind { kCrc64Nvme, kCrc32, kCrc32c, kSha1, kSha256, kMd5 };

class StreamDigest {
 public:
  virtual ~StreamDigest() = default;
  virtual void Update(std::string_view data) = 0;
  // The digest's bytes (a CRC big-endian, as S3 encodes it). Once.
  virtual std::string Finish() = 0;
};

std::unique_ptr<StreamDigest> NewDigest(DigestKind kind);

// The length of a kind's digest in bytes. Every switch over DigestKind names
// each kind and has no default, so a kind added and forgotten somewhere
// does not compile (-Werror=switch).
size_t DigestLength(DigestKind kind);

// The CRC that a checksum kind names, when it is one: such a digest can be
// made of pieces hashed apart (CrcCombine).
std::optional<CrcKind> CrcKindOf(DigestKind kind);

// A CRC's digest bytes, as S3 writes them: big-endian, in the kind's length.
std::string CrcBytes(DigestKind kind, uint64_t crc);

// The hashes, from the platform (digest-posix.cc, digest-win32.cc).
std::unique_ptr<StreamDigest> NewPlatformHash(DigestKind kind);

#endif  // LAUNCHER_S3_DIGEST_H_
