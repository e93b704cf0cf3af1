/*
 * Runs a table of header sets through both ChecksumInAnswer and Md5InEtag and compares the
 * algorithm name and the hex digest found. Since both functions see each row, a row with a
 * checksum also shows that no MD5 is made up from it, and the other way round.
 */
#include "transfer/object_check.h"

#include <gtest/gtest.h>

#include "base/crc.h"
#include "base/text.h"

namespace {

HttpResponse Answer(HttpHeaders headers) {
  HttpResponse r;
  r.status = 200;
  r.headers = std::move(headers);
  return r;
}

// The CRC64NVME row spells its header in mixed case, so it also needs the header lookup to ignore
// case. The last row shows that AES256 as plain server-side encryption keeps the ETag usable,
// while the same word in the customer-algorithm header rules it out.
TEST(ObjectCheckTest, WhatAnAnswerOffers) {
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
    // The first header's value labels a failure, so a row needs at least one header.
    EXPECT_EQ(sum ? sum->name : "", c.checksum) << c.headers[0].second;
    const std::optional<WholeObjectCheck> md5 = Md5InEtag(r);
    EXPECT_EQ(md5 ? HexOf(md5->expected) : "", c.md5) << c.headers[0].second;
  }
}

}  // namespace
