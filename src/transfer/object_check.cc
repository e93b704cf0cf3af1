/*
 * Turns an answer's headers or a manifest entry into a WholeObjectCheck, the digest that an
 * assembled object must have, and words the failure when the bytes have another. ChecksumInAnswer
 * and Md5InEtag read the same answer independently of each other and return nothing when it offers
 * no usable digest, so absence is not an error here. Hashing the bytes and comparing them with
 * `expected` is left to the caller.
 */
#include "transfer/object_check.h"

#include "base/codec.h"
#include "base/text.h"

namespace {

struct Algorithm {
  const char* header;
  const char* name;
  DigestKind kind;
};

// Order is preference: ChecksumInAnswer returns the first usable row, so moving one changes which
// checksum wins when an answer carries several.
constexpr Algorithm kAlgorithms[] = {
    {"x-amz-checksum-crc64nvme", "CRC64NVME", DigestKind::kCrc64Nvme},
    {"x-amz-checksum-crc32", "CRC32", DigestKind::kCrc32},
    {"x-amz-checksum-crc32c", "CRC32C", DigestKind::kCrc32c},
    {"x-amz-checksum-sha1", "SHA1", DigestKind::kSha1},
    {"x-amz-checksum-sha256", "SHA256", DigestKind::kSha256},
};

}  // namespace

std::optional<WholeObjectCheck> ChecksumInAnswer(const HttpResponse& answer) {
  if (EqualsIgnoringAsciiCase(answer.Header("x-amz-checksum-type").value_or(""), "COMPOSITE")) {
    return std::nullopt;
  }
  for (const Algorithm& a : kAlgorithms) {
    const std::optional<std::string> value = answer.Header(a.header);
    std::string digest;
    // An unusable value moves on to the next row instead of ending the search. "yZRlqg==" decodes
    // to 4 bytes, which suits CRC32 but not SHA256.
    if (!value || !DecodeBase64(*value, &digest) || digest.size() != DigestLength(a.kind)) continue;
    return WholeObjectCheck{a.kind, a.name, digest, *value};
  }
  return std::nullopt;
}

std::optional<WholeObjectCheck> Md5InEtag(const HttpResponse& answer) {
  const std::string sse = AsciiLower(answer.Header("x-amz-server-side-encryption").value_or(""));
  if (sse.starts_with("aws:kms") ||
      answer.Header("x-amz-server-side-encryption-customer-algorithm")) {
    return std::nullopt;
  }
  const std::string etag = answer.Header("ETag").value_or("");
  // 34 is 32 hex digits and two quotes, so a multipart ETag with its "-2" ending fails here. The
  // size test comes first because front() and back() need a non-empty string.
  if (etag.size() != 34 || etag.front() != '"' || etag.back() != '"') return std::nullopt;
  std::string digest;
  // Index 0 is the quote, so pairs start at 1; "90" gives 9 * 16 + 0 = 144.
  for (size_t i = 1; i < 33; i += 2) {
    int byte = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char c = etag[k];
      const int v = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (v < 0) return std::nullopt;
      byte = byte * 16 + v;
    }
    digest.push_back(static_cast<char>(byte));
  }
  return WholeObjectCheck{DigestKind::kMd5, "MD5", digest, etag};
}

std::string MismatchText(const WholeObjectCheck& check, std::string_view got) {
  if (check.kind == DigestKind::kMd5) {
    return "the object's bytes do not match its ETag " + QuoteOutside(check.shown) +
           ": their MD5 is " + HexOf(got);
  }
  return "the object's bytes do not match its " + check.name + " checksum " +
         QuoteOutside(check.shown) + ": theirs is " + EncodeBase64(got);
}

WholeObjectCheck SignedCheck(const ManifestObject& object) {
  return WholeObjectCheck{DigestKind::kSha256, "SHA-256", object.sha256, HexOf(object.sha256)};
}
