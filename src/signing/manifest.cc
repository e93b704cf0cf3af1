#include "signing/manifest.h"

#include "base/civil_time.h"
#include "base/codec.h"
#include "base/text.h"

namespace {

constexpr std::string_view kComment = "untrusted comment: ";
// S3 holds objects of at most 5 TiB.
constexpr int64_t kMaxObjectBytes = int64_t{5} << 40;

// A whole number in plain decimal (no sign, no leading zero) from 0 to
// `max`.
bool ParseDecimal(std::string_view text, int64_t max, int64_t* value) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > max) return false;
  }
  *value = v;
  return true;
}

// Two digits at `at`, from `low` to `high`.
bool Digits(std::string_view text, size_t at, size_t n, int64_t low, int64_t high, int64_t* out) {
  int64_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = v;
  return v >= low && v <= high;
}

// "YYYY-MM-DDTHH:MM:SSZ" as seconds since 1970-01-01T00:00:00Z.
bool ParseUtc(std::string_view text, int64_t* seconds) {
  int64_t year, month, day, hour, minute, second;
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z' || !Digits(text, 0, 4, 1970, 9999, &year) ||
      !Digits(text, 5, 2, 1, 12, &month) || !Digits(text, 8, 2, 1, 31, &day) ||
      !Digits(text, 11, 2, 0, 23, &hour) || !Digits(text, 14, 2, 0, 59, &minute) ||
      !Digits(text, 17, 2, 0, 59, &second) || day > DaysInMonth(year, static_cast<int>(month))) {
    return false;
  }
  *seconds = DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * 86400 +
             hour * 3600 + minute * 60 + second;
  return true;
}

bool LowerHex(std::string_view text, std::string* bytes) {
  if (text.size() % 2) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (char c : text.substr(i, 2)) {
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else {
        return false;
      }
    }
    bytes->push_back(static_cast<char>(v));
  }
  return true;
}

Status LineError(size_t line, const std::string& what) {
  return Status::Error("line " + std::to_string(line) + ": " + what);
}

}  // namespace

bool ParseReleaseVersion(std::string_view text, int64_t* version) {
  return ParseDecimal(text, kMaxReleaseVersion, version) && *version >= 1;
}

bool ParseSha256Hex(std::string_view text, std::string* bytes) {
  return text.size() == 64 && LowerHex(text, bytes);
}

Status ParsePublicKeys(std::string_view text, std::vector<PublicKey>* keys) {
  keys->clear();
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    std::string raw;
    if (!DecodeBase64(word, &raw) || raw.size() != 42 || raw.compare(0, 2, "Ed") != 0) {
      const std::string shown(word.substr(0, 64));
      return Status::Error("PUBKEY: \"" + QuoteOutside(shown) + (word.size() > 64 ? "..." : "") +
                           "\" is not a signify public key");
    }
    keys->push_back({raw.substr(2, 8), raw.substr(10)});
    at = end;
  }
  if (keys->empty()) return Status::Error("PUBKEY holds no key");
  return Status();
}

Status SplitSignedManifest(std::string_view bytes, SignedManifest* out) {
  if (bytes.size() > kMaxManifestBytes) {
    return Status::Error("the manifest is larger than " + std::to_string(kMaxManifestBytes) +
                         " bytes");
  }
  const size_t first = bytes.find('\n');
  if (first == std::string_view::npos || bytes.substr(0, kComment.size()) != kComment) {
    return Status::Error("the manifest does not begin with signify's \"untrusted comment\" line");
  }
  const size_t second = bytes.find('\n', first + 1);
  std::string raw;
  if (second == std::string_view::npos ||
      !DecodeBase64(bytes.substr(first + 1, second - first - 1), &raw) || raw.size() != 74 ||
      raw.compare(0, 2, "Ed") != 0) {
    return Status::Error("the manifest's second line is not a signify signature");
  }
  out->key_number = raw.substr(2, 8);
  out->signature = raw.substr(10);
  out->body = std::string(bytes.substr(second + 1));
  return Status();
}

Status ParseManifest(std::string_view body, Manifest* out) {
  *out = Manifest{};
  if (body.empty() || body.back() != '\n') {
    return Status::Error("the manifest does not end with a line feed");
  }
  size_t number = 0;
  for (size_t at = 0; at < body.size();) {
    const size_t end = body.find('\n', at);
    const std::string_view line = body.substr(at, end - at);
    at = end + 1;
    ++number;
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) {
      return LineError(number, "a carriage return or a NUL byte");
    }
    const size_t blank = line.find(' ');
    const std::string_view word = line.substr(0, blank);
    const std::string_view rest =
        blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    switch (number) {
      case 1:
        if (line != "launcher-release 1") {
          return LineError(number, "not a launcher release manifest (\"launcher-release 1\")");
        }
        continue;
      case 2:
        if (word != "bucket" || rest.empty() || rest.find(' ') != std::string_view::npos) {
          return LineError(number, "\"bucket <name>\" expected");
        }
        out->bucket = std::string(rest);
        continue;
      case 3:
        if (word != "version" || !ParseReleaseVersion(rest, &out->version)) {
          return LineError(number, "\"version <1 to 2^53>\" expected");
        }
        continue;
      case 4:
        if (word != "expires" || !ParseUtc(rest, &out->expires)) {
          return LineError(number, "\"expires <YYYY-MM-DDTHH:MM:SSZ>\" expected");
        }
        continue;
      default:
        break;
    }
    // object <size> <sha256> <key>
    const size_t size_end = rest.find(' ');
    const size_t hash_end =
        size_end == std::string_view::npos ? size_end : rest.find(' ', size_end + 1);
    ManifestObject object;
    if (word != "object" || hash_end == std::string_view::npos ||
        !ParseDecimal(rest.substr(0, size_end), kMaxObjectBytes, &object.size) ||
        !ParseSha256Hex(rest.substr(size_end + 1, hash_end - size_end - 1), &object.sha256) ||
        hash_end + 1 >= rest.size()) {
      return LineError(number, "\"object <size> <sha256> <key>\" expected");
    }
    if (!out->objects.emplace(std::string(rest.substr(hash_end + 1)), object).second) {
      return LineError(number, "a key named twice");
    }
  }
  if (number < 4) return LineError(number + 1, "the manifest ends early");
  return Status();
}
