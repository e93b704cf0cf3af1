/*
 * Splits, compares and prints plain text byte by byte, without regard to the locale. QuoteOutside
 * alone looks at whole characters, walking the text with DecodeUtf8 and escaping what could break
 * or steer a printed line. The functions share no state.
 */
#include "base/text.h"

#include "base/utf8.h"

std::vector<std::string> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // `sep` must not be empty: the search would then match at `start` again and again.
  for (size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + sep.size()) {
    pieces.emplace_back(s.substr(start, at - start));
  }
  // The rest after the last separator, even when empty: "a," gives "a" and "".
  pieces.emplace_back(s.substr(start));
  return pieces;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string HexOf(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that 0xff gives the index 15 and not a negative one.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string QuoteOutside(std::string_view text, size_t max_chars) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  size_t chars = 0, pos = 0;
  for (; pos < text.size() && chars < max_chars; ++chars) {
    char32_t cp;
    size_t len;
    const bool valid = DecodeUtf8(text, pos, &cp, &len);
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    // `valid` is tested first because `cp` means nothing after a failed decode.
    if (!valid || cp < 0x20 || cp == 0x7f) {
      const char* named = !valid       ? nullptr
                          : cp == '\n' ? "\\n"
                          : cp == '\r' ? "\\r"
                          : cp == '\t' ? "\\t"
                                       : nullptr;
      if (named) {
        out += named;
      } else {
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
      }
    } else if (cp >= 0x80 && cp <= 0x9f) {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 15];
    } else {
      out.append(text.substr(pos, len));
    }
    // An invalid byte has length 1, so decoding resumes at the very next byte.
    pos += len;
  }
  // Only text left over earns the mark; exactly `max_chars` characters do not.
  if (pos < text.size()) out += "...(cut)";
  return out;
}
