/*
 * Checks digests against known answers, fed through the streaming interface in small pieces, and
 * then checks that the CRC functions give the same value for a long input at once as byte by byte.
 */
#include "s3/digest.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/text.h"

namespace {

std::string Digest(DigestKind kind, const std::string& data) {
  std::unique_ptr<StreamDigest> d = NewDigest(kind);
  // In uneven pieces, as parts arrive.
  for (size_t at = 0; at < data.size(); at += 7) d->Update(std::string_view(data).substr(at, 7));
  return d->Finish();
}

// The catalogue's check values ("123456789") and the hashes' test vectors.
TEST(DigestTest, KnownAnswers) {
  const struct {
    DigestKind kind;
    std::string input, hex;
  } cases[] = {
      {DigestKind::kCrc32, "123456789", "cbf43926"},
      {DigestKind::kCrc32c, "123456789", "e3069283"},
      {DigestKind::kCrc64Nvme, "123456789", "ae8b14860a799888"},
      {DigestKind::kCrc64Nvme, "", "0000000000000000"},
      {DigestKind::kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {DigestKind::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestKind::kSha256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexOf(Digest(c.kind, c.input)), c.hex) << c.input;
  // The slicing path and the byte path agree on longer input.
  std::string long_input(100003, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values before it repeats. The length,
  // 100003, is 3 more than a multiple of 8, which leaves a tail after whole 8-byte blocks.
  for (size_t i = 0; i < long_input.size(); ++i) long_input[i] = static_cast<char>(i * 31 + 7);
  uint64_t by_bytes = 0;
  // Each call continues from the value of the one before, which also tests chaining.
  for (char ch : long_input) by_bytes = Crc64Nvme(by_bytes, std::string_view(&ch, 1));
  EXPECT_EQ(Crc64Nvme(0, long_input), by_bytes);
  uint32_t c_bytes = 0;
  for (char ch : long_input) c_bytes = Crc32c(c_bytes, std::string_view(&ch, 1));
  EXPECT_EQ(Crc32c(0, long_input), c_bytes);
}

}  // namespace
