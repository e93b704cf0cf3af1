// Codecs of the texts that peers send: base64 and decimal integers.
#ifndef LAUNCHER_BASE_CODEC_H_
#define LAUNCHER_BASE_CODEC_H_

#include <cstdint>
#include <string>
#include <string_view>

// Standard base64 (RFC 4648), padded.
std::string EncodeBase64(std::string_view bytes);

// Strict: padding required, no white space. False on anything else.
bool DecodeBase64(std::string_view text, std::string* bytes);

// Parses a decimal integer that fits in 64 signed bits (optional sign).
bool ParseInt64(std::string_view text, int64_t* value);

#endif  // LAUNCHER_BASE_CODEC_H_
