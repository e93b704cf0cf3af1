// The checks of a signed release before anything of it is installed: the
// signature by one of the configured keys, the manifest's grammar, its
// bucket, its version against the one installed (no rollback, no replay)
// and its expiry against the service's time (no freeze). And the record of
// the release installed, kept beside the history.
#ifndef LAUNCHER_SIGNING_RELEASE_CHECK_H_
#define LAUNCHER_SIGNING_RELEASE_CHECK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "platform/file_system.h"
#include "signing/manifest.h"

// A manifest may expire at most this far ahead: an expiry must mean
// something.
inline constexpr int64_t kMaxExpirySeconds = int64_t{400} * 86400;

// The release installed last: its version and the SHA-256 of its manifest's
// body (32 bytes). Version 0: none yet.
struct InstalledRelease {
  int64_t version = 0;
  std::string body_sha256;
};

// Where the record of the installed release is kept: "<HIS>.release".
std::string ReleaseFileFor(const std::string& history);

// Reads the record; a missing file is version 0, so that signing can be
// turned on where the application is installed already. Fails with
// "the record of the installed release <path> cannot be read: <why>" when
// it is there but unreadable, over 4 KiB or not a record.
Status ReadInstalledRelease(FileSystem& fs, const std::string& path, InstalledRelease* out);

// Writes the record whole (a new file that replaces the old one).
Status RecordInstalledRelease(FileSystem& fs, const std::string& path,
                              const InstalledRelease& release);

// Checks release.sig's bytes: signed by a key of `keys` (the one whose key
// number it names), then a manifest for `bucket`, not older than
// `installed` nor its version with another body, not expired at `now` (the
// service's time, seconds since 1970) nor expiring more than 400 days
// after it. On success fills `*manifest` and `*body_sha256`. The failure's
// text is the reason of "release refused: <reason>"; it names versions and
// times, never bytes of the manifest.
Status CheckRelease(std::string_view bytes, const std::vector<PublicKey>& keys,
                    const std::string& bucket, const InstalledRelease& installed, int64_t now,
                    Manifest* manifest, std::string* body_sha256);

#endif  // LAUNCHER_SIGNING_RELEASE_CHECK_H_
