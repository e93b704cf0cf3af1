// Builds ZIP archives in memory for tests, including broken ones.
#ifndef LAUNCHER_SUPPORT_ZIP_WRITER_H_
#define LAUNCHER_SUPPORT_ZIP_WRITER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TestEntry {
  std::string name;
  std::string data;
  uint16_t method = 0;  // 0 stored, 8 deflate; others are written stored
  uint8_t creator = 3;
  uint32_t external_attrs = 0100644u << 16;
  bool descriptor = false;  // sizes and CRC-32 after the data
  bool descriptor_signature = true;
  std::optional<uint32_t> crc;  // overrides the computed CRC-32
  std::optional<uint32_t> descriptor_crc;
  std::optional<uint64_t> usize;         // overrides the recorded size
  bool zip64 = false;                    // sizes and offset in a ZIP64 extra field
  std::optional<uint64_t> local_offset;  // overrides the central record's offset
  std::optional<uint32_t> csize;         // overrides the central record's compressed size
};

struct TestArchive {
  std::vector<TestEntry> entries;
  std::string comment;
  std::optional<uint16_t> declared_count;  // overrides the end record's count
  bool zip64_end = false;                  // ZIP64 end record and locator
};

// The archive's bytes.
std::string BuildZip(const TestArchive& archive);

#endif  // LAUNCHER_SUPPORT_ZIP_WRITER_H_
