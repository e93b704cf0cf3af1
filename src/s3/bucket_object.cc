/*
 * Prints a listing entry as an indented block of the fields that are present, in a fixed order.
 * FormatObject turns each field into one line, with Quote escaping texts and FormatTime writing
 * times, and Block joins the lines; the owner is a block nested inside the outer one. Nothing here
 * fails: bytes that are not UTF-8 are printed as escapes.
 */
#include "s3/bucket_object.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "base/civil_time.h"
#include "base/utf8.h"

namespace {

// Printable code points: Unicode general categories L, M, N, P and S.
constexpr char32_t kPrintableRanges[][2] = {
#include "printable_ranges.inc"
};

bool IsPrintable(char32_t cp) {
  // The plain space is a separator, a category the table leaves out, so it is let through here.
  if (cp == ' ') return true;
  // Finds the first range that starts after `cp`; only the range before it can hold `cp`. This
  // works only while the table is sorted and its ranges do not overlap.
  const auto* it =
      std::upper_bound(std::begin(kPrintableRanges), std::end(kPrintableRanges), cp,
                       [](char32_t c, const char32_t(&range)[2]) { return c < range[0]; });
  return it != std::begin(kPrintableRanges) && cp <= (*(it - 1))[1];
}

void AppendHex(const char* prefix, unsigned value, int digits, std::string* out) {
  // The longest use is a two-character prefix with 8 digits, 11 bytes with the closing null.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  *out += buf;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len;
    if (!DecodeUtf8(s, i, &cp, &len)) {
      AppendHex("\\x", static_cast<unsigned char>(s[i]), 2, &out);
      // Only one byte is skipped, so decoding starts afresh at the next: a cut-off E3 81 becomes
      // \xe3\x81.
      i += 1;
      continue;
    }
    static const char kShort[] = "\a\b\f\n\r\t\v";
    // The letters stand in the same order as the characters of kShort, since the position found in
    // one is the index into the other.
    static const char kLetters[] = "abfnrtv";
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (const char* p =
                   cp != 0 && cp < 0x80 ? std::strchr(kShort, static_cast<int>(cp)) : nullptr) {
      out += '\\';
      out += kLetters[p - kShort];
    } else if (cp < 0x20) {
      AppendHex("\\x", static_cast<unsigned>(cp), 2, &out);
    } else if (IsPrintable(cp)) {
      out.append(s, i, len);
    } else if (cp > 0xFFFF) {
      AppendHex("\\U", static_cast<unsigned>(cp), 8, &out);
    } else {
      AppendHex("\\u", static_cast<unsigned>(cp), 4, &out);
    }
    i += len;
  }
  return out + "\"";
}

std::string FormatTime(const UtcTime& t) {
  std::string out = FormatUtcSeconds(t.seconds, ' ');
  if (t.nanos != 0) {
    char buf[16];
    // Nine digits keep the leading zeros, and the trailing ones are then cut: 1000 gives
    // ".000001000", then ".000001". Since `nanos` is not 0, a non-zero digit stops the cutting.
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  return out + " +0000 UTC";
}

// Joins "name: value" lines with "," and a line break, each indented.
std::string Block(const std::vector<std::string>& lines, const std::string& indent,
                  const std::string& closing_indent) {
  std::string out = "{\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += ",\n";
    out += indent + lines[i];
  }
  return out + "\n" + closing_indent + "}";
}

}  // namespace

std::string FormatObject(const BucketObject& o) {
  std::vector<std::string> lines;
  if (o.ETag) lines.push_back("ETag: " + Quote(*o.ETag));
  if (o.Key) lines.push_back("Key: " + Quote(*o.Key));
  if (o.LastModified) lines.push_back("LastModified: " + FormatTime(*o.LastModified));
  if (o.Owner) {
    std::vector<std::string> owner;
    if (o.Owner->DisplayName) owner.push_back("DisplayName: " + Quote(*o.Owner->DisplayName));
    if (o.Owner->ID) owner.push_back("ID: " + Quote(*o.Owner->ID));
    // The owner's lines are indented by four and its "}" by two, to line up with the "Owner:" line
    // that holds the block.
    lines.push_back("Owner: " + Block(owner, "    ", "  "));
  }
  if (o.Size) lines.push_back("Size: " + std::to_string(*o.Size));
  if (o.StorageClass) lines.push_back("StorageClass: " + Quote(*o.StorageClass));
  return Block(lines, "  ", "");
}
