/*
 * Checks the CRCs against known values, the fast path against the tables, and the combining of
 * separately hashed pieces against one pass over the whole. The random data comes from fixed
 * seeds, so a failure repeats on the next run.
 */
#include "base/crc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

TEST(CrcTest, CatalogueCheckValues) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc32(0, check), 0xCBF43926u);
  EXPECT_EQ(Crc32c(0, check), 0xE3069283u);
  EXPECT_EQ(Crc64Nvme(0, check), 0xAE8B14860A799888ull);
  // With no data the inversions at both ends cancel, so the starting value comes back.
  EXPECT_EQ(Crc64Nvme(0, ""), 0u);
}

// The folding path agrees with the tables at every length around its
// thresholds, at every alignment, and when a stream is cut anywhere.
TEST(CrcTest, FoldingAgreesWithTheTables) {
  std::mt19937_64 rng(26);
  std::string data(70000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  std::vector<size_t> lengths;
  // Every length below 300 covers the switch to folding at 128 bytes and each possible tail of 0
  // to 15 bytes after the last whole lane.
  for (size_t n = 0; n < 300; ++n) lengths.push_back(n);
  for (int i = 0; i < 200; ++i) lengths.push_back(rng() % 65000);
  for (size_t n : lengths) {
    // An offset of at most 15 plus a length below 65,000 stays within the 70,000 bytes, so substr
    // never shortens the piece.
    const size_t offset = rng() % 16;
    const std::string_view piece = std::string_view(data).substr(offset, n);
    const uint32_t seed32 = static_cast<uint32_t>(rng());
    const uint64_t seed64 = rng();
    ASSERT_EQ(Crc32(seed32, piece), Crc32ByTable(seed32, piece)) << n << "+" << offset;
    ASSERT_EQ(Crc32c(seed32, piece), Crc32cByTable(seed32, piece)) << n << "+" << offset;
    ASSERT_EQ(Crc64Nvme(seed64, piece), Crc64NvmeByTable(seed64, piece)) << n << "+" << offset;
    // Guards against a remainder by zero for the empty piece.
    const size_t cut = n ? rng() % n : 0;
    ASSERT_EQ(Crc64Nvme(Crc64Nvme(0, piece.substr(0, cut)), piece.substr(cut)),
              Crc64NvmeByTable(0, piece))
        << n << " cut at " << cut;
  }
}

TEST(CrcTest, PiecesCombineInFileOrder) {
  std::mt19937_64 rng(27);
  std::string data(20000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (CrcKind kind : {CrcKind::kCrc32, CrcKind::kCrc32c, CrcKind::kCrc64Nvme}) {
    // Cuts at 0 and 20000 leave one side empty, where combining must give back the other side's
    // CRC.
    for (size_t cut :
         {size_t{0}, size_t{1}, size_t{7}, size_t{4096}, size_t{19999}, size_t{20000}}) {
      const std::string_view a = std::string_view(data).substr(0, cut);
      const std::string_view b = std::string_view(data).substr(cut);
      EXPECT_EQ(CrcCombine(kind, CrcOf(kind, 0, a), CrcOf(kind, 0, b), b.size()),
                CrcOf(kind, 0, data))
          << static_cast<int>(kind) << " cut at " << cut;
    }
  }
}

}  // namespace
