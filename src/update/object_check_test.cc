/*
 * Tests the pieces that judge whether a downloaded object is whole and whether a partial one can
 * be continued. Digests, CRCs and Base64 are checked first, against known values and by round
 * trips. On top of these, made-up answers show which headers yield a checksum or MD5 for the whole
 * object. The last part encodes resume records, damages them one rule at a time and expects
 * DecodeRecord to refuse them.
 */
#include "update/object_check.h"

#include <gtest/gtest.h>

#include "base/crc.h"
#include "base/text.h"
#include "update/resume.h"

namespace {

// Returns the raw digest bytes, not hex. The pieces of 7 bytes make the digest carry state from
// one Update to the next, so an error at a piece boundary changes the result.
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
  // As 31 is odd, the pattern runs through all 256 byte values before it repeats. The odd total
  // length also leaves a tail for code that takes several bytes at a step: in steps of 8, 3 bytes
  // remain.
  for (size_t i = 0; i < long_input.size(); ++i) long_input[i] = static_cast<char>(i * 31 + 7);
  uint64_t by_bytes = 0;
  // Each call is given the result of the one before, which relies on a CRC being continued from
  // its finished value; 0 starts a new one.
  for (char ch : long_input) by_bytes = Crc64Nvme(by_bytes, std::string_view(&ch, 1));
  EXPECT_EQ(Crc64Nvme(0, long_input), by_bytes);
  uint32_t c_bytes = 0;
  for (char ch : long_input) c_bytes = Crc32c(c_bytes, std::string_view(&ch, 1));
  EXPECT_EQ(Crc32c(0, long_input), c_bytes);
}

TEST(Base64Test, RoundTripsAndRefusesMalformed) {
  // The lengths 0 to 6 cover each padding form twice or more: none, "==" and "=".
  for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::string back;
    ASSERT_TRUE(DecodeBase64(EncodeBase64(s), &back)) << s;
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
  std::string out;
  // In turn: a length that is no multiple of four, a space inside, too much padding, data after
  // padding, a trailing newline, and the part count that a composite checksum carries after its
  // Base64 text.
  for (const char* bad : {"Zm9", "Zm9v YmFy", "Z===", "Zm=v", "Zm9v\n", "AAAAAA==-3"}) {
    EXPECT_FALSE(DecodeBase64(bad, &out)) << bad;
  }
}

HttpResponse Answer(HttpHeaders headers) {
  HttpResponse r;
  r.status = 200;
  r.headers = std::move(headers);
  return r;
}

TEST(ObjectCheckTest, WhatAnAnswerOffers) {
  // A checksum counts only if it covers the whole object and decodes to its algorithm's length:
  // "yZRlqg==" is 4 bytes, right for CRC32 but not for SHA-256, which has 32. An ETag counts only
  // as 32 quoted hex digits, and not under KMS or customer-key encryption, where it is not the MD5
  // of the content. Plain AES256 encryption leaves it usable.
  const struct {
    HttpHeaders headers;
    const char* checksum;  // the algorithm found, or ""
    const char* md5;       // the ETag's digest in hex, or ""
  } cases[] = {
      {{{"x-amz-checksum-crc32", "yZRlqg=="}}, "CRC32", ""},
      {{{"X-Amz-Checksum-CRC64NVME", "AAAAAAAAAAA="}, {"x-amz-checksum-type", "FULL_OBJECT"}},
       "CRC64NVME",
       ""},
      {{{"x-amz-checksum-crc32", "yZRlqg==-4"}}, "", ""},  // composite value
      {{{"x-amz-checksum-sha256", "yZRlqg=="}}, "", ""},   // wrong length
      {{{"x-amz-checksum-crc32c", "yZRlqg=="}, {"x-amz-checksum-type", "COMPOSITE"}}, "", ""},
      {{{"ETag", "\"900150983cd24fb0d6963f7d28e17f72\""}}, "", "900150983cd24fb0d6963f7d28e17f72"},
      {{{"ETag", "\"900150983cd24fb0d6963f7d28e17f72-2\""}}, "", ""},  // multipart
      {{{"ETag", "\"900150983cd24fb0d6963f7d28e17f7g\""}}, "", ""},    // not hex
      {{{"ETag", "900150983cd24fb0d6963f7d28e17f72"}}, "", ""},        // unquoted
      {{{"ETag", "\"900150983cd24fb0d6963f7d28e17f72\""},
        {"x-amz-server-side-encryption", "aws:kms"}},
       "",
       ""},
      {{{"ETag", "\"900150983cd24fb0d6963f7d28e17f72\""},
        {"x-amz-server-side-encryption-customer-algorithm", "AES256"}},
       "",
       ""},
      {{{"ETag", "\"900150983cd24fb0d6963f7d28e17f72\""},
        {"x-amz-server-side-encryption", "AES256"}},
       "",
       "900150983cd24fb0d6963f7d28e17f72"},
  };
  for (const auto& c : cases) {
    const HttpResponse r = Answer(c.headers);
    const std::optional<WholeObjectCheck> sum = ChecksumInAnswer(r);
    EXPECT_EQ(sum ? sum->name : "", c.checksum) << c.headers[0].second;
    // Both functions see every answer, so a checksum header must not pass for an MD5, nor an ETag
    // for a checksum.
    const std::optional<WholeObjectCheck> md5 = Md5InEtag(r);
    EXPECT_EQ(md5 ? HexOf(md5->expected) : "", c.md5) << c.headers[0].second;
  }
}

// A record that keeps all the rules, so that a single change breaks just one. 11 MiB in parts of 5
// MiB makes three parts, the last of 1 MiB, hence three flags in `done`; the kept file lies in the
// key's own folder, "app/".
ResumeRecord SampleRecord() {
  ResumeRecord r;
  r.key = "app/big.zip";
  r.etag = "\"abc-3\"";
  r.size = 11 * 1024 * 1024;
  r.part_size = 5 * 1024 * 1024;
  r.started = 1765000000;
  r.file = "app/" + KeptFileName(r.key);
  r.done = {true, false, true};
  return r;
}

TEST(ResumeRecordTest, RoundTripsAndRefusesWhatIsNotOurs) {
  const ResumeRecord r = SampleRecord();
  EXPECT_EQ(KeptFileName("app/big.zip").size(), std::string(".launcher-resume-.part").size() + 32);
  ResumeRecord back;
  ASSERT_TRUE(DecodeRecord(EncodeRecord(r), &back));
  EXPECT_EQ(back.key, r.key);
  EXPECT_EQ(back.etag, r.etag);
  EXPECT_EQ(back.size, r.size);
  EXPECT_EQ(back.started, r.started);
  EXPECT_EQ(back.file, r.file);
  EXPECT_EQ(back.done, r.done);

  // Each change leaves the other fields alone, so the record contradicts itself. Tripling the size
  // gives 33 MiB, which is seven parts against three flags; five flags are too many for the three
  // parts of 11 MiB.
  const struct {
    const char* name;
    std::function<void(ResumeRecord&)> change;
  } bad[] = {
      {"a file that is not the key's", [](ResumeRecord& x) { x.file = "app/other.part"; }},
      {"a file outside", [](ResumeRecord& x) { x.file = "../" + KeptFileName(x.key); }},
      {"another key's file", [](ResumeRecord& x) { x.key = "other"; }},
      {"bits for fewer parts than the size has", [](ResumeRecord& x) { x.size *= 3; }},
      {"bits for more parts than the size has", [](ResumeRecord& x) { x.done.resize(5); }},
      {"no size", [](ResumeRecord& x) { x.size = 0; }},
      {"no ETag", [](ResumeRecord& x) { x.etag.clear(); }},
  };
  for (const auto& c : bad) {
    // A fresh sample for each case keeps one change from hiding the effect of the next.
    ResumeRecord x = SampleRecord();
    c.change(x);
    EXPECT_FALSE(DecodeRecord(EncodeRecord(x), &back)) << c.name;
  }
  for (const char* text : {"", "[]", "{}", "{\"key\":1}", "null"}) {
    EXPECT_FALSE(DecodeRecord(text, &back)) << text;
  }
  // A bit set past the last part.
  std::string text = EncodeRecord(r);
  // The flags are written as hex with the first part in the highest bit: true, false, true is
  // 1010, or "a". "b" is 1011 and marks a fourth part that does not exist. If the encoding
  // changes, find fails and replace throws, so the case cannot pass unnoticed.
  text.replace(text.find("\"done\":\"a\""), 10, "\"done\":\"b\"");
  EXPECT_FALSE(DecodeRecord(text, &back));
}

}  // namespace
