/*
 * Signs S3 requests with AWS Signature Version 4. SignRequest collects the headers, builds the
 * canonical request from them, hashes it into the string to sign, and signs that with a key
 * derived from the secret, date, region and service. The order and bytes of each piece matter,
 * because the service rebuilds the same text and compares signatures.
 */
#include "s3/sigv4.h"

#include <algorithm>

#include "base/civil_time.h"
#include "base/text.h"
#include "s3/sha256.h"

namespace {

std::string Hex(const unsigned char* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::string Hmac(const std::string& key, const std::string& data) { return HmacSha256(key, data); }

}  // namespace

std::string Sha256Hex(const std::string& data) {
  const std::string digest = Sha256(data);
  return Hex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

std::string UriEncode(const std::string& s, const std::string& keep) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte of 0x80 or more in a signed char would give a negative index
  // into kDigits. A space, 0x20, becomes "%20".
  for (unsigned char c : s) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' ||
                       keep.find(static_cast<char>(c)) != std::string::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

HeaderList SignRequest(const SigningRequest& request, const AwsCredentials& credentials,
                       const std::string& amz_date, const std::string& region) {
  HeaderList headers = {{"host", request.host},
                        {"x-amz-content-sha256", kEmptyPayloadSha256},
                        {"x-amz-date", amz_date}};
  if (!credentials.session_token.empty()) {
    headers.emplace_back("x-amz-security-token", credentials.session_token);
  }
  for (const auto& [name, value] : request.headers) headers.emplace_back(AsciiLower(name), value);
  // The names must be lower case before sorting, since the canonical form lists them in that order
  // and signed_headers has to match it.
  std::sort(headers.begin(), headers.end());

  std::string canonical_headers, signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  // Each canonical header already ends in a newline, so the further "\n" yields the blank line the
  // format requires.
  const std::string canonical_request = request.method + "\n" + request.path + "\n" +
                                        request.query + "\n" + canonical_headers + "\n" +
                                        signed_headers + "\n" + kEmptyPayloadSha256;
  const std::string date = amz_date.substr(0, 8);
  const std::string scope = date + "/" + region + "/s3/aws4_request";
  const std::string string_to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(canonical_request);
  // Each HMAC result is the raw key of the next step: date, region, service, then the fixed
  // ending. Hex is used only for the final signature.
  std::string key = Hmac("AWS4" + credentials.secret_access_key, date);
  key = Hmac(Hmac(Hmac(key, region), "s3"), "aws4_request");
  const std::string signature = Hmac(key, string_to_sign);
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  // Added after signing, so Authorization is not among the signed headers.
  headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id +
                                            "/" + scope + ",SignedHeaders=" + signed_headers +
                                            ",Signature=" + Hex(sig, signature.size()));
  return headers;
}

std::string AmzDate(int64_t seconds) {
  std::string date;
  // Dropping the separators turns "2026-12-15T13:00:00" into "20261215T130000", and the "Z" is
  // added at the end.
  for (char c : FormatUtcSeconds(seconds, 'T')) {
    if (c != '-' && c != ':') date += c;
  }
  return date + "Z";
}
