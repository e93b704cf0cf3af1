// Checking an assembled object whole against what the service says of it:
// a full-object checksum that an answer carries (asked for with
// "x-amz-checksum-mode: ENABLED"), or the MD5 that a single-part upload's
// ETag is.
#ifndef LAUNCHER_TRANSFER_OBJECT_CHECK_H_
#define LAUNCHER_TRANSFER_OBJECT_CHECK_H_

#include <optional>
#include <string>
#include <string_view>

#include "net/http_transport.h"
#include "s3/digest.h"
#include "signing/manifest.h"

struct WholeObjectCheck {
  DigestKind kind;
  std::string name;      // "CRC64NVME", ..., "MD5"
  std::string expected;  // the digest's bytes
  std::string shown;     // as the service gave it
};

// The full-object checksum in an answer's headers: the first of
// x-amz-checksum-crc64nvme, -crc32, -crc32c, -sha1, -sha256 whose value is
// the base64 of a digest of the algorithm's length. A composite checksum
// (a checksum of the parts' checksums: type COMPOSITE, or a value ending in
// "-<parts>") is no check of the bytes as a whole and is left out.
std::optional<WholeObjectCheck> ChecksumInAnswer(const HttpResponse& answer);

// A single-part upload's ETag: 32 hex digits in quotes, which is the MD5 of
// the object, unless the object is encrypted with a KMS or customer key
// (then the ETag is not a digest of the bytes).
std::optional<WholeObjectCheck> Md5InEtag(const HttpResponse& answer);

// The check of an object that a signed release names: the SHA-256 its
// manifest gives.
WholeObjectCheck SignedCheck(const ManifestObject& object);

// The failure text for bytes whose digest is `got` (its bytes).
std::string MismatchText(const WholeObjectCheck& check, std::string_view got);

#endif  // LAUNCHER_TRANSFER_OBJECT_CHECK_H_
