// libFuzzer target: any bytes as release.sig must split, parse and be
// checked or fail, and any bytes as PUBKEY must give keys or fail, without
// crashing or hanging.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "signing/manifest.h"
#include "signing/release_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<PublicKey> keys;
  ParsePublicKeys(text, &keys);
  Manifest manifest;
  ParseManifest(text, &manifest);
  SignedManifest signed_manifest;
  if (SplitSignedManifest(text, &signed_manifest).ok()) {
    ParseManifest(signed_manifest.body, &manifest);
  }
  // The whole check, with a key whose number the seeds name.
  static const std::vector<PublicKey> known = [] {
    std::vector<PublicKey> out;
    ParsePublicKeys("RWQAAQIDBAUGBwABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f", &out);
    return out;
  }();
  std::string sha256;
  CheckRelease(text, known, "app-bucket", InstalledRelease{}, 1800000000, &manifest, &sha256);
  return 0;
}
