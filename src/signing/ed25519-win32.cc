#include <sodium.h>

#include <mutex>

#include "signing/ed25519.h"

bool VerifyEd25519(std::string_view public_key, std::string_view signature,
                   std::string_view message) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready && crypto_sign_verify_detached(
                      reinterpret_cast<const unsigned char*>(signature.data()),
                      reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                      reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}
