/*
 * Turns a bucket, key and target into the host and path of a request, checks endpoint and region
 * texts, and keeps the current target for concurrent use. ParseEndpoint reduces a user's endpoint
 * to a plain host with an optional port; AddressFor uses such a service host as it is and
 * otherwise builds an amazonaws.com name. S3Location hands out copies of the target under its
 * mutex, and Learn changes the region in it.
 */
#include "s3/endpoint.h"

#include "base/text.h"
#include "s3/sigv4.h"

namespace {

// Whether the bucket can be one label of the host name. Dots are refused because a wildcard TLS
// certificate covers a single label, so "my.bucket" has to go in the path.
bool IsVirtualHostable(const std::string& bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : bucket) {
    if (!alnum(c) && c != '-') return false;
  }
  return alnum(bucket.front()) && alnum(bucket.back());
}

// Accepts lower case only; ParseEndpoint lowers the host first. An IPv4 address passes too, as
// labels made of digits.
bool IsDnsName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const std::string& label : SplitAll(host, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
  }
  return true;
}

bool IsBracketedIpv6(std::string_view host) {
  // The shortest literal is "[::]", four characters.
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  for (char c : host.substr(1, host.size() - 2)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) return false;
  }
  return true;
}

}  // namespace

// For key "k" in eu-west-1 with regional set, "my-bucket" gives
// my-bucket.s3.eu-west-1.amazonaws.com and "/k", while "my.bucket" gives
// s3.eu-west-1.amazonaws.com and "/my.bucket/k". A configured service always gets the path form.
// Without a key the path is "/" or "/my-bucket".
S3Address AddressFor(const std::string& bucket, const std::string& key, const S3Target& target) {
  const std::string key_path = key.empty() ? "" : UriEncode(key, "/");
  const std::string path_style = "/" + UriEncode(bucket) + (key.empty() ? "" : "/" + key_path);
  if (!target.service.empty()) return {target.service, path_style};
  const std::string endpoint =
      target.regional ? "s3." + target.region + ".amazonaws.com" : std::string(kS3Endpoint);
  if (IsVirtualHostable(bucket)) return {bucket + "." + endpoint, "/" + key_path};
  return {endpoint, path_style};
}

std::string UrlOf(const S3Address& address) { return "https://" + address.host + address.path; }

// A region becomes part of the host name in AddressFor, so a dot or slash, which could change the
// host, is refused.
bool IsRegionName(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Status ParseEndpoint(std::string_view text, std::string* service) {
  constexpr std::string_view kScheme = "https://";
  if (text.size() < kScheme.size() ||
      !EqualsIgnoringAsciiCase(text.substr(0, kScheme.size()), kScheme)) {
    return Status::Error("it does not begin with https://");
  }
  std::string_view rest = text.substr(kScheme.size());
  // Only one trailing slash is forgiven; a second one is caught as a path below.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('@') != std::string_view::npos) return Status::Error("it holds a user part");
  if (rest.find_first_of("/?#") != std::string_view::npos) {
    return Status::Error("it holds more than a host and a port");
  }
  // The port follows the last ":" outside an IPv6 literal's brackets.
  const size_t bracket = rest.rfind(']');
  // In "[::1]" the last colon is at 2, before the bracket at 4, so there is no port; in
  // "[::1]:9000" it is at 5, so there is one.
  const size_t colon = rest.rfind(':');
  const bool has_port =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  const std::string host = AsciiLower(has_port ? rest.substr(0, colon) : rest);
  if (!IsDnsName(host) && !IsBracketedIpv6(host)) return Status::Error("its host is not valid");
  if (!has_port) {
    *service = host;
    return Status();
  }
  const std::string_view port_text = rest.substr(colon + 1);
  int port = 0;
  for (char c : port_text) {
    // Testing the port before it grows keeps it below 655360 however many digits follow, so the
    // int cannot overflow.
    if (c < '0' || c > '9' || port > 65535) return Status::Error("its port is not a number");
    port = port * 10 + (c - '0');
  }
  // An empty port, as in "host:", passes the loop untouched and is refused here.
  if (port_text.empty() || port < 1 || port > 65535) {
    return Status::Error("its port is not a number from 1 to 65535");
  }
  *service = port == 443 ? host : host + ":" + std::to_string(port);
  return Status();
}

void S3Location::Configure(const S3Target& target) {
  std::lock_guard<std::mutex> lock(mu_);
  target_ = target;
}

S3Target S3Location::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return target_;
}

// Sets the region and returns the new target under one lock, so the caller gets the state it just
// made even if another thread calls Configure. The regional host applies only to S3 itself; with a
// configured service only the region changes.
S3Target S3Location::Learn(const std::string& region) {
  std::lock_guard<std::mutex> lock(mu_);
  target_.region = region;
  target_.regional = target_.service.empty();
  return target_;
}
