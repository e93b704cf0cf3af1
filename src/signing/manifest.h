// A signed release: the publisher's Ed25519 keys in signify's format, and
// the manifest (release.sig) that names every object of a release, signed
// with one of them. Parsing only: what is read here comes from outside and
// is checked line by line before anything of it is used.
#ifndef LAUNCHER_SIGNING_MANIFEST_H_
#define LAUNCHER_SIGNING_MANIFEST_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

// A manifest larger than this is refused unread.
inline constexpr size_t kMaxManifestBytes = 1 << 20;
// Versions are whole numbers from 1 to 2^53.
inline constexpr int64_t kMaxReleaseVersion = int64_t{1} << 53;

// A version as the manifest writes it: plain decimal, 1 to 2^53.
bool ParseReleaseVersion(std::string_view text, int64_t* version);

// A SHA-256 as the manifest writes it: 64 lower-case hex digits.
bool ParseSha256Hex(std::string_view text, std::string* bytes);

// A public key: signify's "Ed", a key number of 8 bytes and the key.
struct PublicKey {
  std::string number;  // 8 bytes
  std::string key;     // 32 bytes
};

// The keys of PUBKEY: base64 lines of signify public keys (the second line
// of a .pub file), separated by blanks. Fails with "PUBKEY holds no key",
// or names the word that is not a key ("PUBKEY: \"<word>\" is not a
// signify public key").
Status ParsePublicKeys(std::string_view text, std::vector<PublicKey>* keys);

// One object a release may install.
struct ManifestObject {
  int64_t size = 0;
  std::string sha256;  // 32 bytes
};

// The signed body.
struct Manifest {
  std::string bucket;
  int64_t version = 0;
  int64_t expires = 0;                            // seconds since 1970-01-01T00:00:00Z
  std::map<std::string, ManifestObject> objects;  // by key
};

// release.sig as signify writes it with -e: "untrusted comment: ..." on
// the first line, the base64 signature ("Ed", key number, 64 bytes) on
// the second, then the body, whose bytes are what was signed.
struct SignedManifest {
  std::string key_number;  // 8 bytes
  std::string signature;   // 64 bytes
  std::string body;
};

// Splits release.sig. Fails (naming no byte of it) when it is over
// kMaxManifestBytes or its first two lines are not signify's.
Status SplitSignedManifest(std::string_view bytes, SignedManifest* out);

// Reads the body's lines:
//   launcher-release 1
//   bucket <name>
//   version <1 to 2^53>
//   expires <YYYY-MM-DDTHH:MM:SSZ>
//   object <size> <sha256, 64 lower-case hex digits> <key: the rest of the line>
// each ending in a line feed, the object lines in any number. Fails with
// the line's number and what is wrong with it ("line 5: a key named twice"),
// never quoting the manifest.
Status ParseManifest(std::string_view body, Manifest* out);

#endif  // LAUNCHER_SIGNING_MANIFEST_H_
