#include "signing/manifest.h"

#include <gtest/gtest.h>

#include "base/codec.h"

namespace {

const std::string kHash(64, 'a');

std::string Body(const std::string& objects) {
  return "launcher-release 1\nbucket app-bucket\nversion 42\nexpires 2027-06-30T12:00:00Z\n" +
         objects;
}

TEST(ParseManifestTest, TheGrammarLineByLine) {
  const struct {
    const char* name;
    std::string body;
    std::string want;  // "": accepted
  } cases[] = {
      {"no object", Body(""), ""},
      {"objects", Body("object 1234 " + kHash + " app.zip\nobject 0 " + kHash + " a b/c d\n"), ""},
      {"another first line", "launcher-release 2\n" + Body("").substr(19),
       "line 1: not a launcher release manifest (\"launcher-release 1\")"},
      {"no final line feed", Body("object 1 " + kHash + " app.zip"),
       "the manifest does not end with a line feed"},
      {"carriage returns",
       "launcher-release 1\r\nbucket b\r\nversion 1\r\nexpires 2027-06-30T12:00:00Z\r\n",
       "line 1: a carriage return or a NUL byte"},
      {"a bucket with a blank", "launcher-release 1\nbucket a b\n",
       "line 2: \"bucket <name>\" expected"},
      {"version 0", "launcher-release 1\nbucket b\nversion 0\n",
       "line 3: \"version <1 to 2^53>\" expected"},
      {"version past 2^53", "launcher-release 1\nbucket b\nversion 9007199254740993\n",
       "line 3: \"version <1 to 2^53>\" expected"},
      {"a leading zero", "launcher-release 1\nbucket b\nversion 07\n",
       "line 3: \"version <1 to 2^53>\" expected"},
      {"February 30th", "launcher-release 1\nbucket b\nversion 1\nexpires 2027-02-30T00:00:00Z\n",
       "line 4: \"expires <YYYY-MM-DDTHH:MM:SSZ>\" expected"},
      {"a time zone", "launcher-release 1\nbucket b\nversion 1\nexpires 2027-02-03T00:00:00+01\n",
       "line 4: \"expires <YYYY-MM-DDTHH:MM:SSZ>\" expected"},
      {"ends early", "launcher-release 1\nbucket b\n", "line 3: the manifest ends early"},
      {"an upper-case hash", Body("object 1 " + std::string(64, 'A') + " app.zip\n"),
       "line 5: \"object <size> <sha256> <key>\" expected"},
      {"a short hash", Body("object 1 " + std::string(62, 'a') + " app.zip\n"),
       "line 5: \"object <size> <sha256> <key>\" expected"},
      {"no key", Body("object 1 " + kHash + " \n"),
       "line 5: \"object <size> <sha256> <key>\" expected"},
      {"a size past 5 TiB", Body("object 5497558138881 " + kHash + " big\n"),
       "line 5: \"object <size> <sha256> <key>\" expected"},
      {"a negative size", Body("object -1 " + kHash + " app.zip\n"),
       "line 5: \"object <size> <sha256> <key>\" expected"},
      {"an empty line", Body("\n"), "line 5: \"object <size> <sha256> <key>\" expected"},
      {"a key named twice",
       Body("object 1 " + kHash + " app.zip\nobject 2 " + kHash + " app.zip\n"),
       "line 6: a key named twice"},
      {"another line", Body("comment hello\n"),
       "line 5: \"object <size> <sha256> <key>\" expected"},
  };
  for (const auto& c : cases) {
    Manifest m;
    EXPECT_EQ(ParseManifest(c.body, &m).message(), c.want) << c.name;
  }
  Manifest m;
  ASSERT_TRUE(ParseManifest(Body("object 1234 " + kHash + " a b/c d\n"), &m).ok());
  EXPECT_EQ(m.bucket, "app-bucket");
  EXPECT_EQ(m.version, 42);
  EXPECT_EQ(m.expires, 1814356800);  // 2027-06-30T12:00:00Z
  ASSERT_EQ(m.objects.count("a b/c d"), 1u);
  EXPECT_EQ(m.objects["a b/c d"].size, 1234);
  EXPECT_EQ(m.objects["a b/c d"].sha256, std::string(32, '\xaa'));
}

TEST(SplitSignedManifestTest, SignifysEmbeddedForm) {
  const std::string signature = EncodeBase64("Ed" + std::string("12345678") + std::string(64, 's'));
  SignedManifest out;
  ASSERT_TRUE(
      SplitSignedManifest("untrusted comment: verify with key.pub\n" + signature + "\nbody\n", &out)
          .ok());
  EXPECT_EQ(out.key_number, "12345678");
  EXPECT_EQ(out.signature, std::string(64, 's'));
  EXPECT_EQ(out.body, "body\n");
  const struct {
    const char* name;
    std::string bytes;
    std::string want;
  } refused[] = {
      {"no comment", signature + "\nbody\n",
       "the manifest does not begin with signify's \"untrusted comment\" line"},
      {"a short signature",
       "untrusted comment: x\n" + EncodeBase64("Ed" + std::string(40, 's')) + "\nbody\n",
       "the manifest's second line is not a signify signature"},
      {"another algorithm",
       "untrusted comment: x\n" + EncodeBase64("RS" + std::string(72, 's')) + "\nbody\n",
       "the manifest's second line is not a signify signature"},
      {"no second line", "untrusted comment: x\n" + signature,
       "the manifest's second line is not a signify signature"},
      {"over 1 MiB",
       "untrusted comment: x\n" + signature + "\n" + std::string(kMaxManifestBytes, 'x'),
       "the manifest is larger than 1048576 bytes"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(SplitSignedManifest(c.bytes, &out).message(), c.want) << c.name;
  }
}

TEST(ParsePublicKeysTest, OneOrMoreSignifyKeys) {
  const std::string a = EncodeBase64("Ed" + std::string("AAAAAAAA") + std::string(32, 'a'));
  const std::string b = EncodeBase64("Ed" + std::string("BBBBBBBB") + std::string(32, 'b'));
  std::vector<PublicKey> keys;
  ASSERT_TRUE(ParsePublicKeys(" " + a + "\t" + b + " ", &keys).ok());
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].number, "BBBBBBBB");
  EXPECT_EQ(keys[1].key, std::string(32, 'b'));
  EXPECT_EQ(ParsePublicKeys("  ", &keys).message(), "PUBKEY holds no key");
  EXPECT_EQ(ParsePublicKeys(a + " RWQnope", &keys).message(),
            "PUBKEY: \"RWQnope\" is not a signify public key");
  // A signature is no key.
  EXPECT_FALSE(ParsePublicKeys(EncodeBase64("Ed" + std::string(72, 's')), &keys).ok());
}

}  // namespace
