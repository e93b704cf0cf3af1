// Speed of the checksums on one core: the launcher's CRCs (folded by
// carry-less multiplication where the processor can, and by tables), beside
// ISA-L's where it is linked and OpenSSL's SHA-256. Prints GB/s, the best of
// five passes over 256 MiB that stay in memory.
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include "base/crc.h"
#include "s3/digest.h"
#ifdef LAUNCHER_BENCH_ISAL
#include <isa-l/crc.h>
#include <isa-l/crc64.h>
#endif

namespace {

void Measure(const char* name, const std::string& data, const std::function<uint64_t()>& run) {
  double best = 1e9;
  uint64_t result = 0;
  for (int pass = 0; pass < 5; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    result ^= run();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("%-28s %6.2f GB/s  (%016llx)\n", name, static_cast<double>(data.size()) / best / 1e9,
              static_cast<unsigned long long>(result));
}

}  // namespace

int main() {
  std::string data(256u << 20, '\0');
  std::mt19937_64 rng(1);
  for (size_t i = 0; i < data.size(); i += 8) {
    const uint64_t v = rng();
    data.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
  }
  std::printf("folding in use: %s\n", CrcFoldsByCarrylessMultiply() ? "yes" : "no");
  Measure("CRC64NVME", data, [&] { return Crc64Nvme(0, data); });
  Measure("CRC64NVME by tables", data, [&] { return Crc64NvmeByTable(0, data); });
  Measure("CRC32C", data, [&] { return Crc32c(0, data); });
  Measure("CRC32C by tables", data, [&] { return Crc32cByTable(0, data); });
  Measure("CRC32", data, [&] { return Crc32(0, data); });
  Measure("CRC32 by tables", data, [&] { return Crc32ByTable(0, data); });
#ifdef LAUNCHER_BENCH_ISAL
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  Measure("ISA-L crc32_iscsi (CRC32C)", data,
          [&] { return crc32_iscsi(const_cast<unsigned char*>(p), data.size(), ~0u); });
  Measure("ISA-L crc32_gzip_refl", data, [&] { return crc32_gzip_refl(0, p, data.size()); });
  Measure("ISA-L crc64_ecma_refl", data, [&] { return crc64_ecma_refl(0, p, data.size()); });
#endif
  Measure("SHA-256 (platform)", data, [&] {
    auto digest = NewDigest(DigestKind::kSha256);
    digest->Update(data);
    return static_cast<uint64_t>(static_cast<unsigned char>(digest->Finish()[0]));
  });
  return 0;
}
