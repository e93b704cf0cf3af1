// BCrypt's SHA-256 provider, opened once (with and without HMAC) and shared:
// its algorithm handles may be used from several threads at once.
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <cstdlib>

#include "s3/sha256.h"

namespace {

BCRYPT_ALG_HANDLE Provider(bool hmac) {
  static BCRYPT_ALG_HANDLE plain = nullptr, keyed = nullptr;
  static const bool opened = [] {
    return BCRYPT_SUCCESS(
               BCryptOpenAlgorithmProvider(&plain, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
           BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&keyed, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                      BCRYPT_ALG_HANDLE_HMAC_FLAG));
  }();
  if (!opened) std::abort();  // the system's own SHA-256 is always there
  return hmac ? keyed : plain;
}

std::string Digest(bool hmac, std::string_view key, std::string_view data) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char out[32];
  const bool ok =
      BCRYPT_SUCCESS(BCryptCreateHash(Provider(hmac), &hash, nullptr, 0,
                                      reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                                      static_cast<ULONG>(key.size()), 0)) &&
      BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                    static_cast<ULONG>(data.size()), 0)) &&
      BCRYPT_SUCCESS(BCryptFinishHash(hash, out, sizeof out, 0));
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (!ok) std::abort();
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

}  // namespace

std::string Sha256(std::string_view data) { return Digest(false, {}, data); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  return Digest(true, key, data);
}
