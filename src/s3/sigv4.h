// AWS Signature Version 4 for the launcher's S3 requests (service "s3",
// region us-east-1, empty bodies).
#ifndef LAUNCHER_S3_SIGV4_H_
#define LAUNCHER_S3_SIGV4_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty when there is none
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request to sign: `path` is the URI path exactly as sent (already
// percent-encoded), `query` the canonical query string (names and values
// encoded, sorted by name), `headers` the headers to sign besides those that
// Sign adds. Header names are lower case.
struct SigningRequest {
  std::string method;
  std::string host;
  std::string path;
  std::string query;
  HeaderList headers;
};

inline constexpr char kEmptyPayloadSha256[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The headers a signed request carries: host, x-amz-content-sha256 (of an
// empty body), x-amz-date, x-amz-security-token when the credentials have a
// session token, the request's own headers, and Authorization. `amz_date` is
// the signing time as YYYYMMDD'T'HHMMSS'Z'.
HeaderList SignRequest(const SigningRequest& request, const AwsCredentials& credentials,
                       const std::string& amz_date, const std::string& region = "us-east-1");

// `seconds` since 1970-01-01 UTC in the form SignRequest takes.
std::string AmzDate(int64_t seconds);

// Lower-case hex of SHA-256(data).
std::string Sha256Hex(const std::string& data);

// Percent-encodes every byte except letters, digits, "-", ".", "_", "~" and
// the bytes in `keep`, with upper-case hex digits.
std::string UriEncode(const std::string& s, const std::string& keep = "");

#endif  // LAUNCHER_S3_SIGV4_H_
