/*
 * Collects the signed manifest in memory under a size limit, picks the time to judge it by and
 * leaves the verdict to CheckRelease.
 */
#include "update/signed_release.h"

#include "s3/service_clock.h"

Status FetchSignedRelease(const S3Services& s3, const std::string& bucket,
                          const std::vector<PublicKey>& keys, const InstalledRelease& installed,
                          Manifest* manifest, std::string* body_sha256) {
  S3Client client(s3);
  std::string bytes;
  bool too_large = false;
  HttpResponse answer;
  S3Failure failure;
  const bool fetched = client.Get(
      bucket, kReleaseObject, "", {}, &answer,
      [&](std::string_view data) {
        // Tested before appending, so bytes never grows past the limit; returning false stops the
        // transfer.
        if (bytes.size() + data.size() > kMaxManifestBytes) {
          too_large = true;
          return false;
        }
        bytes.append(data);
        return true;
      },
      &failure);
  // Comes before the test of fetched, so that an oversized manifest is reported as such.
  if (too_large) return Status::Error("the manifest is over 1 MiB");
  if (!fetched) {
    return Status::Error(std::string(kReleaseObject) +
                         " cannot be fetched: " + S3FailureCause(failure));
  }
  int64_t now = s3.clock->Now();
  if (const std::optional<std::string> date = answer.Header("Date")) {
    int64_t told;
    // A Date that does not parse leaves the clock's time in force.
    if (ParseHttpDate(*date, &told)) now = told;
  }
  return CheckRelease(bytes, keys, bucket, installed, now, manifest, body_sha256);
}
