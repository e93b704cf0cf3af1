#include "base/crc.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define LAUNCHER_CRC_FOLD 1
#endif

namespace {

// A reflected CRC of width W (32 or 64) by its reversed polynomial.
template <typename T>
struct Crc {
  explicit Crc(T reversed_poly);

  // Continues the register (not inverted) over `data`, by tables.
  T Raw(T reg, const unsigned char* p, size_t n) const;

  // Slice-by-8 tables.
  std::array<std::array<T, 256>, 8> t;
#if LAUNCHER_CRC_FOLD
  // Folding constants, each x^e mod P written reflected into 64 bits (bit i
  // stands for x^(63-i)): for a lane 4 lanes ahead, and for the next lane.
  uint64_t fold4_hi, fold4_lo, fold1_hi, fold1_lo;
#endif
};

template <typename T>
Crc<T>::Crc(T reversed_poly) {
  for (unsigned i = 0; i < 256; ++i) {
    T c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ reversed_poly : c >> 1;
    t[0][i] = c;
  }
  for (unsigned i = 0; i < 256; ++i) {
    for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  }
#if LAUNCHER_CRC_FOLD
  // x^e mod P, reflected in W bits (bit i stands for x^(W-1-i)), for e from
  // 0 up: multiplying by x shifts right, reducing what passes x^(W-1).
  constexpr int kWidth = 8 * sizeof(T);
  auto power = [&](int e) {
    T r = T{1} << (kWidth - 1);
    for (int i = 0; i < e; ++i) r = (r & 1) ? (r >> 1) ^ reversed_poly : r >> 1;
    return static_cast<uint64_t>(r) << (64 - kWidth);
  };
  // A lane's first 64 coefficients (its low quadword) are x^(D+64) ahead,
  // the others x^D, for a distance of D bits. The products of reflected
  // operands stand one bit low, which the exponent one less makes up for.
  fold4_hi = power(512 + 63);
  fold4_lo = power(512 - 1);
  fold1_hi = power(128 + 63);
  fold1_lo = power(128 - 1);
#endif
}

template <typename T>
T Crc<T>::Raw(T reg, const unsigned char* p, size_t n) const {
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];  // little-endian load
    word ^= static_cast<uint64_t>(reg);
    reg = t[7][word & 0xff] ^ t[6][(word >> 8) & 0xff] ^ t[5][(word >> 16) & 0xff] ^
          t[4][(word >> 24) & 0xff] ^ t[3][(word >> 32) & 0xff] ^ t[2][(word >> 40) & 0xff] ^
          t[1][(word >> 48) & 0xff] ^ t[0][word >> 56];
  }
  for (; n > 0; --n, ++p) reg = (reg >> 8) ^ t[0][(reg ^ *p) & 0xff];
  return reg;
}

const Crc<uint32_t>& Crc32Tables() {
  static const Crc<uint32_t> crc(0xEDB88320u);
  return crc;
}
const Crc<uint32_t>& Crc32cTables() {
  static const Crc<uint32_t> crc(0x82F63B78u);
  return crc;
}
const Crc<uint64_t>& Crc64NvmeTables() {
  static const Crc<uint64_t> crc(0x9A6C9329AC4BC9B5ull);
  return crc;
}

template <typename T>
T ByTable(const Crc<T>& crc, T value, std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  return static_cast<T>(~crc.Raw(static_cast<T>(~value), p, data.size()));
}

#if LAUNCHER_CRC_FOLD

// Below this the tables are as fast.
constexpr size_t kFoldMin = 128;

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i Load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Folds whole lanes of 16 bytes into one, four lanes at a time, then
// reduces that lane with the tables. `reg` is the register before the data
// (not inverted); it enters as the first bytes' partner. Returns the
// register after the lanes; n is a multiple of 16, at least 64.
template <typename T>
__attribute__((target("pclmul,sse2"))) T FoldLanes(const Crc<T>& crc, T reg, const unsigned char* p,
                                                   size_t n) {
  const __m128i k4 =
      _mm_set_epi64x(static_cast<int64_t>(crc.fold4_lo), static_cast<int64_t>(crc.fold4_hi));
  const __m128i k1 =
      _mm_set_epi64x(static_cast<int64_t>(crc.fold1_lo), static_cast<int64_t>(crc.fold1_hi));
  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi64_si128(static_cast<int64_t>(reg)));
  __m128i x1 = Load(p + 16), x2 = Load(p + 32), x3 = Load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; n -= 64, p += 64) {
    x0 = _mm_xor_si128(Fold(x0, k4), Load(p));
    x1 = _mm_xor_si128(Fold(x1, k4), Load(p + 16));
    x2 = _mm_xor_si128(Fold(x2, k4), Load(p + 32));
    x3 = _mm_xor_si128(Fold(x3, k4), Load(p + 48));
  }
  __m128i x = _mm_xor_si128(Fold(x0, k1), x1);
  x = _mm_xor_si128(Fold(x, k1), x2);
  x = _mm_xor_si128(Fold(x, k1), x3);
  for (; n >= 16; n -= 16, p += 16) x = _mm_xor_si128(Fold(x, k1), Load(p));
  // The lane is what remains of the message so far: its CRC from a clear
  // register is the register after it.
  unsigned char lane[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lane), x);
  return crc.Raw(0, lane, sizeof lane);
}

bool Folds() {
  static const bool folds = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return folds;
}

template <typename T>
T Fast(const Crc<T>& crc, T value, std::string_view data) {
  if (data.size() < kFoldMin || !Folds()) return ByTable(crc, value, data);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t lanes = data.size() & ~size_t{15};
  T reg = FoldLanes(crc, static_cast<T>(~value), p, lanes);
  reg = crc.Raw(reg, p + lanes, data.size() - lanes);
  return static_cast<T>(~reg);
}

#else

bool Folds() { return false; }

template <typename T>
T Fast(const Crc<T>& crc, T value, std::string_view data) {
  return ByTable(crc, value, data);
}

#endif

}  // namespace

uint32_t Crc32(uint32_t crc, std::string_view data) { return Fast(Crc32Tables(), crc, data); }
uint32_t Crc32c(uint32_t crc, std::string_view data) { return Fast(Crc32cTables(), crc, data); }
uint64_t Crc64Nvme(uint64_t crc, std::string_view data) {
  return Fast(Crc64NvmeTables(), crc, data);
}

uint32_t Crc32ByTable(uint32_t crc, std::string_view data) {
  return ByTable(Crc32Tables(), crc, data);
}
uint32_t Crc32cByTable(uint32_t crc, std::string_view data) {
  return ByTable(Crc32cTables(), crc, data);
}
uint64_t Crc64NvmeByTable(uint64_t crc, std::string_view data) {
  return ByTable(Crc64NvmeTables(), crc, data);
}

bool CrcFoldsByCarrylessMultiply() { return Folds(); }

namespace {

// Products of polynomials below x^W, reflected (bit i stands for x^(W-1-i)),
// modulo P.
template <typename T>
T MultiplyMod(T a, T b, T reversed_poly) {
  constexpr int kWidth = 8 * sizeof(T);
  T product = 0;
  for (int i = 0; i < kWidth; ++i) {
    if (a & (T{1} << (kWidth - 1 - i))) product ^= b;  // a holds x^i
    b = (b & 1) ? (b >> 1) ^ reversed_poly : b >> 1;   // b times x
  }
  return product;
}

// crc(A) times x^(8 * length_b), plus crc(B): the CRCs' own inversions at
// both ends cancel out (as in zlib's crc32_combine).
template <typename T>
T Combine(T crc_a, T crc_b, uint64_t length_b, T reversed_poly) {
  constexpr int kWidth = 8 * sizeof(T);
  T square = T{1} << (kWidth - 1 - 8);  // x^8: one byte
  for (; length_b > 0; length_b >>= 1) {
    if (length_b & 1) crc_a = MultiplyMod(crc_a, square, reversed_poly);
    square = MultiplyMod(square, square, reversed_poly);
  }
  return crc_a ^ crc_b;
}

}  // namespace

uint64_t CrcOf(CrcKind kind, uint64_t crc, std::string_view data) {
  switch (kind) {
    case CrcKind::kCrc32:
      return Crc32(static_cast<uint32_t>(crc), data);
    case CrcKind::kCrc32c:
      return Crc32c(static_cast<uint32_t>(crc), data);
    case CrcKind::kCrc64Nvme:
      return Crc64Nvme(crc, data);
  }
  return 0;
}

uint64_t CrcCombine(CrcKind kind, uint64_t crc_a, uint64_t crc_b, uint64_t length_b) {
  switch (kind) {
    case CrcKind::kCrc32:
      return Combine<uint32_t>(static_cast<uint32_t>(crc_a), static_cast<uint32_t>(crc_b), length_b,
                               0xEDB88320u);
    case CrcKind::kCrc32c:
      return Combine<uint32_t>(static_cast<uint32_t>(crc_a), static_cast<uint32_t>(crc_b), length_b,
                               0x82F63B78u);
    case CrcKind::kCrc64Nvme:
      return Combine<uint64_t>(crc_a, crc_b, length_b, 0x9A6C9329AC4BC9B5ull);
  }
  return 0;
}
