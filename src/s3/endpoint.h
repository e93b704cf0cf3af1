// Where the launcher's S3 requests go and the region they are signed for:
// S3 itself (its global endpoint until the bucket's region is known, then
// that region's own endpoint) or an S3-compatible service that the
// configuration names.
#ifndef LAUNCHER_S3_ENDPOINT_H_
#define LAUNCHER_S3_ENDPOINT_H_

#include <mutex>
#include <string>
#include <string_view>

#include "base/status.h"

inline constexpr char kS3Endpoint[] = "s3.amazonaws.com";
inline constexpr char kS3Region[] = "us-east-1";

struct S3Target {
  std::string region = kS3Region;  // the region requests are signed for
  // S3 itself: false while requests go to the global endpoint, true once
  // they go to the region's own ("s3.<region>.amazonaws.com").
  bool regional = false;
  // A configured S3-compatible service as "host[:port]" (port 443 left
  // out), always addressed in path style; empty for S3 itself.
  std::string service;

  bool operator==(const S3Target& other) const {
    return region == other.region && regional == other.regional && service == other.service;
  }
};

// Where a request for `bucket` (and `key`, when not empty) goes. At S3
// itself: the bucket's virtual host when its name is 3 to 63 lower-case
// letters, digits and "-", beginning and ending with a letter or digit; else
// path style. At a configured service: always path style.
struct S3Address {
  std::string host;  // as in the URL and the Host header: "host[:port]"
  std::string path;  // percent-encoded as sent
};
S3Address AddressFor(const std::string& bucket, const std::string& key,
                     const S3Target& target = S3Target());

// "https://" + address, as a request's URL without its query.
std::string UrlOf(const S3Address& address);

// Whether `text` can be a region's name: 1 to 32 lower-case letters, digits
// and "-". Region texts from answers and the configuration are used only then.
bool IsRegionName(std::string_view text);

// Reads ENDPOINT: "https://host[:port]", optionally ending in "/". The host
// is a DNS name, an IPv4 address or a bracketed IPv6 address; the port 1 to
// 65535. Gives the service's "host[:port]" (":443" left out), or fails
// saying what is wrong with the text.
Status ParseEndpoint(std::string_view text, std::string* service);

// The run's target, shared by every S3 client of the run: set once from the
// configuration, changed when an answer tells the bucket's region.
// Thread-safe.
class S3Location {
 public:
  void Configure(const S3Target& target);
  S3Target Current() const;
  // Requests go to `region` from now on: at S3 itself, to that region's
  // endpoint; at a configured service, to the same host. Returns the new
  // target.
  S3Target Learn(const std::string& region);

 private:
  mutable std::mutex mu_;
  S3Target target_;
};

#endif  // LAUNCHER_S3_ENDPOINT_H_
