/*
 * Finds the region a bucket lives in from a failed S3 answer, and keeps it in a small JSON file
 * between runs. DecideRegion looks only at the answer and the region signed for;
 * ReadRememberedRegion and RememberRegion share the file's three keys, which must stay the same in
 * both. Region names taken from an answer, a host name or the file have to pass IsRegionName, and
 * an empty text means that none was found.
 */
#include "s3/bucket_region.h"

#include "base/json.h"
#include "s3/endpoint.h"

namespace {

// The file holds three short texts; anything larger is not ours.
constexpr uint64_t kMaxRegionFileBytes = 4096;

std::string RegionOrEmpty(const std::string& text) { return IsRegionName(text) ? text : ""; }

}  // namespace

RegionDecision DecideRegion(const RegionAnswer& answer, const std::string& signed_region) {
  std::string region;
  if (answer.status == 301) {
    // The header comes first for a redirect, and the endpoint's host name is used only when the
    // header gives no valid region.
    region = RegionOrEmpty(answer.header_region);
    if (region.empty()) region = RegionOfEndpoint(answer.endpoint);
  } else if (answer.status == 400 && answer.code == "AuthorizationHeaderMalformed") {
    // Here the region named in the error itself comes before the header.
    region = RegionOrEmpty(answer.region);
    if (region.empty()) region = RegionOrEmpty(answer.header_region);
  } else if (answer.status == 400 && answer.code == "IllegalLocationConstraintException") {
    region = RegionOrEmpty(answer.header_region);
  } else {
    return {};
  }
  // The answer was about the region but named no valid one, so the bucket has to be asked.
  if (region.empty()) return {RegionDecision::kAskBucket, ""};
  // Following to the region already signed for would change nothing, so the default decision is
  // returned.
  if (region == signed_region) return {};
  return {RegionDecision::kFollow, region};
}

std::string RegionOfEndpoint(std::string_view host) {
  constexpr std::string_view kSuffix = ".amazonaws.com";
  if (host.size() <= kSuffix.size() || host.substr(host.size() - kSuffix.size()) != kSuffix) {
    return "";
  }
  host.remove_suffix(kSuffix.size());
  // The region is the last label, after "s3." or "s3-" (older names) and
  // any labels between ("s3.dualstack.").
  const size_t dot = host.rfind('.');
  // "b.s3.eu-west-1" gives "eu-west-1" as its last label, and "b.s3-eu-west-1" gives
  // "s3-eu-west-1", cut to the same name below.
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.substr(0, 3) == "s3-") {
    last.remove_prefix(3);
  } else if (host.find("s3.") == std::string_view::npos || last == "s3") {
    return "";
  }
  return RegionOrEmpty(std::string(last));
}

std::string RegionFileFor(const std::string& history) { return history + ".region"; }

std::string ReadRememberedRegion(FileSystem& fs, const std::string& path, const std::string& bucket,
                                 const std::string& service) {
  std::string bytes;
  JsonValue value;
  // The order matters: `bytes` is decoded only after a successful read, and the kind is looked at
  // only after a successful decode. Any failure just means that nothing is remembered.
  if (!fs.Exists(path) || !fs.ReadFile(path, kMaxRegionFileBytes, &bytes).ok() ||
      !DecodeJson(bytes, &value).ok() || value.kind != JsonValue::kObject) {
    return "";
  }
  // A missing field or one that is not a string gives a line break instead of "", so that it does
  // not match an empty `bucket` or `service`.
  auto text = [&](const char* name) {
    auto it = value.object.find(name);
    return it == value.object.end() || it->second.kind != JsonValue::kString ? std::string("\n")
                                                                             : it->second.text;
  };
  // A region counts only for the bucket and service it was stored with.
  if (text("bucket") != bucket || text("endpoint") != service) return "";
  return RegionOrEmpty(text("region"));
}

// `region` is written unchecked; the check happens when it is read back.
Status RememberRegion(FileSystem& fs, const std::string& path, const std::string& bucket,
                      const std::string& service, const std::string& region) {
  JsonValue value;
  value.kind = JsonValue::kObject;
  value.object["bucket"] = JsonValue::String(bucket);
  value.object["endpoint"] = JsonValue::String(service);
  value.object["region"] = JsonValue::String(region);
  return ReplaceWhole(fs, path, EncodeJson(value) + "\n");
}
