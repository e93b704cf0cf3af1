/*
 * Turns bytes into padded base64 and back, and decimal text into a 64-bit integer. Both base64
 * directions pass through a 24-bit group, three bytes against four characters, and Sextet undoes
 * the lookup in kAlphabet. On failure DecodeBase64 may have filled part of its output, while
 * ParseInt64 leaves its own untouched.
 */
#include "base/codec.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

bool DecodeBase64(std::string_view text, std::string* bytes) {
  bytes->clear();
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    // A single '=' must be the fourth character; "Zm=v" also counts as one pad and is refused
    // here.
    if (pad == 1 && text[i + 2] == '=') return false;
    uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      // Only the padded places count as zero. An '=' elsewhere reaches Sextet, which gives -1.
      const int v = k >= 4 - pad ? 0 : Sextet(text[i + k]);
      if (v < 0) return false;
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    bytes->push_back(static_cast<char>(group >> 16));
    if (pad < 2) bytes->push_back(static_cast<char>(group >> 8));
    if (pad < 1) bytes->push_back(static_cast<char>(group));
  }
  return true;
}

bool ParseInt64(std::string_view s, int64_t* value) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so magnitude cannot wrap. After 922337203685477580 a positive
    // number may take a last digit of 7 but not 8, while a negative one may take 8, which makes
    // INT64_MIN.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}
