// The release a run may install when the configuration names signing keys:
// release.sig, fetched before anything else of the bucket and checked.
#ifndef LAUNCHER_UPDATE_SIGNED_RELEASE_H_
#define LAUNCHER_UPDATE_SIGNED_RELEASE_H_

#include <string>
#include <vector>

#include "base/status.h"
#include "s3/s3_client.h"
#include "signing/manifest.h"
#include "signing/release_check.h"

// The object that holds a release's signed manifest.
inline constexpr char kReleaseObject[] = "release.sig";

// Fetches release.sig of `bucket` (at most kMaxManifestBytes) and checks it
// (CheckRelease) against `keys` and the release `installed`, at the
// service's time: the Date of its answer, else this machine's clock as the
// run corrected it. Fails with the reason of "release refused: <reason>".
Status FetchSignedRelease(const S3Services& s3, const std::string& bucket,
                          const std::vector<PublicKey>& keys, const InstalledRelease& installed,
                          Manifest* manifest, std::string* body_sha256);

#endif  // LAUNCHER_UPDATE_SIGNED_RELEASE_H_
