// Ed25519 signatures (RFC 8032), checked by a well-kept library: OpenSSL on
// POSIX, libsodium on Windows (whose own services do not know Ed25519).
#ifndef LAUNCHER_SIGNING_ED25519_H_
#define LAUNCHER_SIGNING_ED25519_H_

#include <string_view>

// Whether `signature` (64 bytes) is `public_key`'s (32 bytes) over
// `message`. False for keys or signatures of another size.
bool VerifyEd25519(std::string_view public_key, std::string_view signature,
                   std::string_view message);

#endif  // LAUNCHER_SIGNING_ED25519_H_
