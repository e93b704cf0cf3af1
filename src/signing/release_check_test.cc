/*
 * Runs CheckRelease over a table of signed manifests, one row per rule or boundary, and compares
 * the exact text of each refusal. A second test takes the installed release's record through a
 * fake file system: absent, written, read back, then replaced by malformed contents. The
 * signatures are fixed constants, so the bodies they cover have to stay as they are, byte for
 * byte.
 */
#include "signing/release_check.h"

#include <gtest/gtest.h>

#include "base/civil_time.h"
#include "s3/sha256.h"
#include "support/fakes.h"

namespace {

// Two keys made for these tests (key numbers "AAAAAAAA" and "BBBBBBBB") and
// signatures made with them by another Ed25519 implementation.
const char kKeyA[] = "RWRBQUFBQUFBQQOhB7/zzhC+HXDdGOdLwJln5NYwm6UNXx3chmQSVTG4";
const char kKeyB[] = "RWRCQkJCQkJCQnm1Vi6P5lT5QHixEuipi6eQH4U65pW+1+DjkQutBJZk";
// kByA and kByB cover these exact bytes. Changing even a space turns the accepted rows into
// signature failures, and the version and expiry are repeated in the expected messages.
const std::string kBody =
    "launcher-release 1\nbucket app-bucket\nversion 5\nexpires 2027-01-01T00:00:00Z\nobject 3 "
    "abababababababababababababababababababababababababababababababab app.zip\n";
const char kByA[] =
    "RWRBQUFBQUFBQa4moCP9RtyutUmJrvm/"
    "hOgLAV1WqvMYaCG+3VBbOnsNKG9CsWSEjptXaK1t4BS7DBKJgQiCxZwOQlhG9eMi1gg=";
const char kByB[] =
    "RWRCQkJCQkJCQnwjkfShXpt0hxbjX2Y01KoaxsADlJig33iBELAicbhQmcwbGAW4LtyhJS3YJz12B+"
    "4u078fEmGs11ETZcsmSAc=";
// Differs from kByB only near the start, where the key number is. With both keys configured it
// must still be refused: the number selects key A, which did not make this signature.
const char kByBNamedA[] =
    "RWRBQUFBQUFBQXwjkfShXpt0hxbjX2Y01KoaxsADlJig33iBELAicbhQmcwbGAW4LtyhJS3YJz12B+"
    "4u078fEmGs11ETZcsmSAc=";
const std::string kBadBody =
    "launcher-release 1\nbucket app-bucket\nversion 5x\nexpires 2027-01-01T00:00:00Z\n";
const char kBadByA[] =
    "RWRBQUFBQUFBQddpOxho5nNCvAkgzvhmgTjbHdNMsLySS6OFdtnRCswi/yszEqBwBTdcYyf/mO7cQEAl5Y6Sz/"
    "UfC3WLVQCAfQg=";

std::string Signed(const std::string& signature, const std::string& body) {
  return "untrusted comment: signature from signify secret key\n" + signature + "\n" + body;
}

// Has to agree with the `expires` line of kBody, since the rows place `now` relative to it.
const int64_t kExpires = DaysFromCivil(2027, 1, 1) * 86400;

TEST(CheckReleaseTest, EveryRuleWithItsReason) {
  std::vector<PublicKey> a, b, both;
  ASSERT_TRUE(ParsePublicKeys(kKeyA, &a).ok());
  ASSERT_TRUE(ParsePublicKeys(kKeyB, &b).ok());
  ASSERT_TRUE(ParsePublicKeys(std::string(kKeyA) + " " + kKeyB, &both).ok());
  // The length and the signature stay the same, so only verification over the body can notice the
  // change.
  std::string tampered = Signed(kByA, kBody);
  tampered[tampered.size() - 3] = 'Y';  // "app.zip" becomes "app.zYp"
  const std::string same = Sha256(kBody);
  // Thirty days before expiry lies well within the 400-day limit, so rows using this `now` cannot
  // fail on time.
  const int64_t day = 86400, now = kExpires - 30 * day;
  const struct {
    const char* name;
    std::string bytes;
    const std::vector<PublicKey>* keys;
    std::string bucket;
    int64_t installed_version;  // with the manifest's SHA-256 `installed_sha`
    // Compared only when the versions are equal, so "x" beside version 4 does not matter.
    std::string installed_sha;
    int64_t now;
    std::string want;  // "": accepted
  } cases[] = {
      {"signed by the primary key", Signed(kByA, kBody), &a, "app-bucket", 0, "", now, ""},
      {"signed by the backup key", Signed(kByB, kBody), &both, "app-bucket", 0, "", now, ""},
      {"the same release again", Signed(kByA, kBody), &a, "app-bucket", 5, same, now, ""},
      {"an older release installed", Signed(kByA, kBody), &a, "app-bucket", 4, "x", now, ""},
      {"an unknown key", Signed(kByB, kBody), &a, "app-bucket", 0, "", now,
       "the manifest is not signed by a key of PUBKEY"},
      {"another key under a known number", Signed(kByBNamedA, kBody), &both, "app-bucket", 0, "",
       now, "the manifest is not signed by a key of PUBKEY"},
      {"a byte changed", tampered, &a, "app-bucket", 0, "", now,
       "the manifest is not signed by a key of PUBKEY"},
      {"signed but out of the grammar", Signed(kBadByA, kBadBody), &a, "app-bucket", 0, "", now,
       "the manifest: line 3: \"version <1 to 2^53>\" expected"},
      {"another bucket", Signed(kByA, kBody), &a, "other-bucket", 0, "", now,
       "the manifest is for another bucket"},
      {"rollback", Signed(kByA, kBody), &a, "app-bucket", 6, same, now,
       "version 5 is older than the installed version 6"},
      {"replay of another body", Signed(kByA, kBody), &a, "app-bucket", 5, Sha256("other"), now,
       "version 5 was installed with another manifest"},
      {"expired", Signed(kByA, kBody), &a, "app-bucket", 0, "", kExpires,
       "version 5 expired at 2027-01-01T00:00:00Z"},
      {"expiring too far ahead", Signed(kByA, kBody), &a, "app-bucket", 0, "", kExpires - 401 * day,
       "version 5 expires more than 400 days ahead, at 2027-01-01T00:00:00Z"},
      {"400 days ahead", Signed(kByA, kBody), &a, "app-bucket", 0, "", kExpires - 400 * day, ""},
      {"not signify's form", kBody, &a, "app-bucket", 0, "", now,
       "the manifest does not begin with signify's \"untrusted comment\" line"},
  };
  for (const auto& c : cases) {
    Manifest manifest;
    std::string sha;
    const InstalledRelease installed{c.installed_version, c.installed_sha};
    // One comparison covers both outcomes, because an accepted release gives an empty message.
    EXPECT_EQ(CheckRelease(c.bytes, *c.keys, c.bucket, installed, c.now, &manifest, &sha).message(),
              c.want)
        << c.name;
    // The outputs mean something only on success; a refused row may leave them empty or partly
    // filled.
    if (c.want.empty()) {
      EXPECT_EQ(manifest.version, 5) << c.name;
      EXPECT_EQ(sha, Sha256(kBody)) << c.name;
    }
  }
}

TEST(InstalledReleaseTest, KeptWholeAndReadBack) {
  FakeFileSystem fs;
  InstalledRelease got;
  ASSERT_TRUE(ReadInstalledRelease(fs, "his.json.release", &got).ok());  // none yet
  EXPECT_EQ(got.version, 0);
  // The version is 2^53, the largest the grammar accepts, and shows that the decimal text keeps
  // the top of the range exact.
  const InstalledRelease release{9007199254740992, Sha256("body")};
  ASSERT_TRUE(RecordInstalledRelease(fs, ReleaseFileFor("his.json"), release).ok());
  ASSERT_TRUE(ReadInstalledRelease(fs, "his.json.release", &got).ok());
  EXPECT_EQ(got.version, release.version);
  EXPECT_EQ(got.body_sha256, release.body_sha256);
  // In turn: a version and hash that do not parse, an array instead of an object, a number where
  // text is needed, and 5000 bytes, which exceed the 4096-byte limit before any JSON is decoded.
  for (const std::string& bytes :
       {std::string("{\"version\":\"0\",\"manifest_sha256\":\"\"}"), std::string("[]"),
        std::string("{\"version\":5}"), std::string(5000, ' ')}) {
    fs.files["his.json.release"] = bytes;
    const Status read = ReadInstalledRelease(fs, "his.json.release", &got);
    EXPECT_FALSE(read.ok()) << bytes.substr(0, 40);
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // differing reasons free.
    EXPECT_EQ(read.message().rfind("the record of the installed release his.json.release cannot "
                                   "be read: ",
                                   0),
              0u)
        << read.message();
  }
}

}  // namespace
