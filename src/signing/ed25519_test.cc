#include "signing/ed25519.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 8032's first two test vectors, then each of them spoilt.
TEST(VerifyEd25519Test, TheStandardsVectorsAndNothingElse) {
  const std::string key1 =
      Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig1 = Unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  const std::string key2 =
      Unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string sig2 = Unhex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
      "1d8c387b2eaeb4302aeeb00d291612bb0c00");
  std::string flipped = sig2;
  flipped[10] ^= 1;
  const struct {
    const char* name;
    std::string key, signature, message;
    bool valid;
  } cases[] = {
      {"empty message", key1, sig1, "", true},
      {"one byte", key2, sig2, "\x72", true},
      {"another message", key2, sig2, "\x73", false},
      {"a byte of the signature changed", key2, flipped, "\x72", false},
      {"another key", key1, sig2, "\x72", false},
      {"a short key", key2.substr(1), sig2, "\x72", false},
      {"a long signature", key2, sig2 + "x", "\x72", false},
      {"no signature", key2, "", "\x72", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyEd25519(c.key, c.signature, c.message), c.valid) << c.name;
  }
}

}  // namespace
