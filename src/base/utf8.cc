/*
 * Decodes, encodes and trims UTF-8 text. DecodeUtf8 does the strict checking, and TrimSpace relies
 * on it at both ends, so a malformed byte stops the trimming there.
 */
#include "base/utf8.h"

bool DecodeUtf8(std::string_view s, size_t pos, char32_t* cp, size_t* len) {
  *len = 1;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    *cp = b0;
    return true;
  }
  size_t n;
  char32_t min;
  // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, min = 0x80, *cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, min = 0x800, *cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, min = 0x10000, *cp = b0 & 0x07;
  } else {
    return false;
  }
  if (pos + n > s.size()) return false;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return false;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return false;
  *len = n;
  return true;
}

// Puts six bits in each continuation byte, the rest in the lead: U+3042 becomes E3 81 82.
void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and is kept.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Length of the white-space character that ends at `end`, or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  // Tries longer and longer tails until one decodes to exactly its own length. For E3 80 80 the
  // tails of 1 and 2 bytes start at a continuation byte and fail; 3 bytes give U+3000.
  for (size_t n = 1; n <= 4 && n <= end; ++n) {
    char32_t cp;
    size_t len;
    if (DecodeUtf8(s, end - n, &cp, &len) && len == n) return IsUnicodeSpace(cp) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    size_t len;
    if (!DecodeUtf8(s, begin, &cp, &len) || !IsUnicodeSpace(cp)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t n = SpaceBefore(s, end);
    // The second test keeps `end` from passing `begin`, so the length below cannot wrap around.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}
