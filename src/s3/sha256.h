// SHA-256 and HMAC-SHA-256 for request signing, from the platform's own
// cryptography: OpenSSL on POSIX, BCrypt on Windows.
#ifndef LAUNCHER_S3_SHA256_H_
#define LAUNCHER_S3_SHA256_H_

#include <string>
#include <string_view>

// The 32-byte digest of `data`.
std::string Sha256(std::string_view data);

// The 32-byte HMAC-SHA-256 of `data` under `key`.
std::string HmacSha256(std::string_view key, std::string_view data);

#endif  // LAUNCHER_S3_SHA256_H_
