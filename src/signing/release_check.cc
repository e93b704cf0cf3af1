/*
 * Gates an install on a signed manifest and keeps the small JSON record the next check is compared
 * with. CheckRelease takes that record as already read by ReadInstalledRelease, and the record
 * changes only when RecordInstalledRelease is called. The signature is verified before the body is
 * parsed; bucket, version, hash and expiry follow, and the first rule broken ends the check.
 */
#include "signing/release_check.h"

#include "base/civil_time.h"
#include "base/json.h"
#include "base/text.h"
#include "s3/sha256.h"
#include "signing/ed25519.h"

namespace {

constexpr uint64_t kMaxReleaseFileBytes = 4096;

std::string Time(int64_t seconds) { return FormatUtcSeconds(seconds, 'T') + "Z"; }

}  // namespace

std::string ReleaseFileFor(const std::string& history) { return history + ".release"; }

Status ReadInstalledRelease(FileSystem& fs, const std::string& path, InstalledRelease* out) {
  *out = InstalledRelease{};
  if (!fs.Exists(path)) return Status();
  const auto refuse = [&](const std::string& why) {
    return Status::Error("the record of the installed release " + path + " cannot be read: " + why);
  };
  std::string bytes;
  if (Status read = fs.ReadFile(path, kMaxReleaseFileBytes, &bytes); !read.ok()) {
    return refuse(read.message());
  }
  JsonValue value;
  if (!DecodeJson(bytes, &value).ok() || value.kind != JsonValue::kObject) {
    return refuse("not a record");
  }
  // A missing member and one of another type both read as "", so {"version":5}, a bare number,
  // gives no version text.
  const auto text = [&](const char* name) -> std::string {
    auto it = value.object.find(name);
    return it == value.object.end() || it->second.kind != JsonValue::kString ? "" : it->second.text;
  };
  // The version is kept as decimal text: a JSON number need not hold 2^53.
  if (!ParseReleaseVersion(text("version"), &out->version) ||
      !ParseSha256Hex(text("manifest_sha256"), &out->body_sha256)) {
    *out = InstalledRelease{};
    // The version may have been parsed before the hash failed, hence the second reset: a failed
    // read leaves version 0, and only the status tells it from a missing record.
    return refuse("not a record");
  }
  return Status();
}

Status RecordInstalledRelease(FileSystem& fs, const std::string& path,
                              const InstalledRelease& release) {
  JsonValue value;
  value.kind = JsonValue::kObject;
  value.object["version"] = JsonValue::String(std::to_string(release.version));
  value.object["manifest_sha256"] = JsonValue::String(HexOf(release.body_sha256));
  return ReplaceWhole(fs, path, EncodeJson(value) + "\n");
}

Status CheckRelease(std::string_view bytes, const std::vector<PublicKey>& keys,
                    const std::string& bucket, const InstalledRelease& installed, int64_t now,
                    Manifest* manifest, std::string* body_sha256) {
  SignedManifest signed_manifest;
  if (Status split = SplitSignedManifest(bytes, &signed_manifest); !split.ok()) return split;
  bool signed_by_key = false;
  for (const PublicKey& key : keys) {
    // The key number only picks candidates. A failed verification does not end the loop, so two
    // keys sharing a number are both tried.
    if (key.number == signed_manifest.key_number &&
        VerifyEd25519(key.key, signed_manifest.signature, signed_manifest.body)) {
      signed_by_key = true;
      break;
    }
  }
  if (!signed_by_key) return Status::Error("the manifest is not signed by a key of PUBKEY");
  // From here on `*manifest` may be filled although a later rule refuses the release; use it only
  // when the status is ok.
  if (Status parsed = ParseManifest(signed_manifest.body, manifest); !parsed.ok()) {
    return Status::Error("the manifest: " + parsed.message());
  }
  if (manifest->bucket != bucket) return Status::Error("the manifest is for another bucket");
  *body_sha256 = Sha256(signed_manifest.body);
  const std::string version = std::to_string(manifest->version);
  if (manifest->version < installed.version) {
    return Status::Error("version " + version + " is older than the installed version " +
                         std::to_string(installed.version));
  }
  // The same version with the same body hash passes, so a release can be installed again.
  if (manifest->version == installed.version && *body_sha256 != installed.body_sha256) {
    return Status::Error("version " + version + " was installed with another manifest");
  }
  if (manifest->expires <= now) {
    return Status::Error("version " + version + " expired at " + Time(manifest->expires));
  }
  // Expired manifests have returned already, so the difference is positive. Exactly 400 days,
  // 34560000 seconds, still passes.
  if (manifest->expires - now > kMaxExpirySeconds) {
    return Status::Error("version " + version + " expires more than 400 days ahead, at " +
                         Time(manifest->expires));
  }
  return Status();
}
