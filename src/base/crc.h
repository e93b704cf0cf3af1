// The reflected CRCs that S3 gives as checksums: CRC32 (zlib's), CRC32C and
// CRC64NVME. Each call continues from `crc` (start with 0) and applies the
// CRC's own inversion at both ends, so calls chain over pieces of a stream.
// Where the processor multiplies without carries (x86 PCLMULQDQ, checked at
// run time), long inputs are folded 64 bytes at a time; elsewhere, and for
// the last bytes, slice-by-8 tables do the work.
#ifndef LAUNCHER_BASE_CRC_H_
#define LAUNCHER_BASE_CRC_H_

#include <cstdint>
#include <string_view>

uint32_t Crc32(uint32_t crc, std::string_view data);
uint32_t Crc32c(uint32_t crc, std::string_view data);
uint64_t Crc64Nvme(uint64_t crc, std::string_view data);

// The same by tables alone: the fallback, and the tests' oracle.
uint32_t Crc32ByTable(uint32_t crc, std::string_view data);
uint32_t Crc32cByTable(uint32_t crc, std::string_view data);
uint64_t Crc64NvmeByTable(uint64_t crc, std::string_view data);

// Whether this processor folds (the fast path is in use).
bool CrcFoldsByCarrylessMultiply();

// The three by a value, for code that handles pieces of an object.
enum class CrcKind { kCrc32, kCrc32c, kCrc64Nvme };
uint64_t CrcOf(CrcKind kind, uint64_t crc, std::string_view data);

// The CRC of A followed by B from the CRCs of A and B and the length of B,
// without their bytes: pieces hashed apart, in any order, are combined in
// file order.
uint64_t CrcCombine(CrcKind kind, uint64_t crc_a, uint64_t crc_b, uint64_t length_b);

#endif  // LAUNCHER_BASE_CRC_H_
