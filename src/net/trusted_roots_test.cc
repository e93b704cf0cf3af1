/*
 * Checks the choice of trusted roots from the rule to the wording of a failure. The tests of
 * ChooseRootLocations and RootPlacesLookedAt pass a lambda as the existence check, so the
 * machine's own certificates cannot change their results. The test of UntrustedNote starts from
 * states set by hand. The test of ReadRootPlaces alone reads the disk, from files it first writes
 * below root_.
 */
#include "net/trusted_roots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/temp_dir.h"

namespace {

// Stand in for OpenSSL's built-in places. Neither path appears in an expected file or dir, so a
// case that finds one of them must answer with openssl_defaults and two empty strings.
constexpr char kDefaultFile[] = "/usr/lib/ssl/cert.pem";
constexpr char kDefaultDir[] = "/usr/lib/ssl/certs";

// Several cases hold more than one candidate to pin the precedence. SSL_CERT_DIR wins although a
// Fedora bundle is present, and Fedora's own bundle wins over /etc/ssl/cert.pem, which alone would
// mean Alpine.
TEST(ChooseRootLocationsTest, OpenSslDefaultsFirstThenEachDistributionsLayout) {
  const struct {
    const char* name;
    std::string env_file, env_dir;
    // Every path that exists in the case; anything else counts as missing.
    std::set<std::string> present;
    RootLocations want;
  } cases[] = {
      {"the build's own layout", "", "", {kDefaultDir, "/etc/ssl/certs"}, {true, "", ""}},
      {"its bundle alone", "", "", {kDefaultFile}, {true, "", ""}},
      {"SSL_CERT_FILE names the roots", "/x/ca.pem", "", {}, {true, "", ""}},
      {"SSL_CERT_DIR names the roots",
       "",
       "/x/certs",
       {"/etc/pki/tls/certs/ca-bundle.crt"},
       {true, "", ""}},
      {"Debian layout elsewhere",
       "",
       "",
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"},
       {false, "/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"}},
      {"Fedora",
       "",
       "",
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/tls/certs", "/etc/ssl/cert.pem"},
       {false, "/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/tls/certs"}},
      {"RHEL's extracted bundle",
       "",
       "",
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {false, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", ""}},
      {"openSUSE",
       "",
       "",
       {"/etc/ssl/ca-bundle.pem", "/var/lib/ca-certificates/openssl"},
       {false, "/etc/ssl/ca-bundle.pem", "/var/lib/ca-certificates/openssl"}},
      {"Alpine",
       "",
       "",
       {"/etc/ssl/cert.pem", "/etc/ssl/certs"},
       {false, "/etc/ssl/cert.pem", "/etc/ssl/certs"}},
      {"no roots at all", "", "", {}, {false, "", ""}},
  };
  for (const auto& c : cases) {
    const RootLocations got =
        ChooseRootLocations(c.env_file, c.env_dir, kDefaultFile, kDefaultDir,
                            [&](const std::string& path) { return c.present.count(path) > 0; });
    // Compares all three fields through the defaulted operator==; the name tells which row failed.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(RootPlacesLookedAtTest, WhatAFailedVerificationNames) {
  // Adds "/" to folders, so one string checks both the text shown and the folder flag.
  auto shown = [](const std::vector<RootPlace>& places) {
    std::vector<std::string> out;
    for (const RootPlace& p : places) out.push_back(p.shown + (p.folder ? "/" : ""));
    return out;
  };
  const auto nothing = [](const std::string&) { return false; };
  // A variable replaces only its own half: with SSL_CERT_FILE set, the folder is still OpenSSL's
  // default, and it is listed though nothing exists.
  EXPECT_EQ(shown(RootPlacesLookedAt("/x/ca.pem", "", kDefaultFile, kDefaultDir, nothing)),
            (std::vector<std::string>{"SSL_CERT_FILE=/x/ca.pem", "/usr/lib/ssl/certs/"}));
  EXPECT_EQ(shown(RootPlacesLookedAt("", "/x/certs", kDefaultFile, kDefaultDir, nothing)),
            (std::vector<std::string>{"/usr/lib/ssl/cert.pem", "SSL_CERT_DIR=/x/certs/"}));
  // Nothing anywhere: every known layout was looked at.
  const std::vector<std::string> everywhere =
      shown(RootPlacesLookedAt("", "", kDefaultFile, kDefaultDir, nothing));
  // Pins the count and both ends of the list, so adding or reordering layouts can fail here.
  EXPECT_EQ(everywhere.size(), 8u);
  EXPECT_EQ(everywhere.front(), "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(everywhere.back(), "/etc/pki/tls/certs/");
}

TEST(UntrustedNoteTest, Table) {
  using S = RootPlace::State;
  auto place = [](const char* shown, bool folder, S state) {
    return RootPlace{shown, shown, folder, state};
  };
  // A single place with roots switches the message: the third row then leaves out the missing
  // folder, and the fourth joins two places with "and".
  const struct {
    std::vector<RootPlace> places;
    std::string want;
  } cases[] = {
      {{place("SSL_CERT_FILE=/x/missing.pem", false, S::kMissing),
        place("SSL_CERT_DIR=/x/empty", true, S::kNoRoots)},
       "no trusted roots were found; looked in: SSL_CERT_FILE=/x/missing.pem (no such file), "
       "SSL_CERT_DIR=/x/empty (holds no certificate)"},
      {{place("/etc/ssl/cert.pem", false, S::kMissing), place("/etc/ssl/certs", true, S::kMissing)},
       "no trusted roots were found; looked in: /etc/ssl/cert.pem (no such file), /etc/ssl/certs "
       "(no such folder)"},
      {{place("SSL_CERT_FILE=/x/other-ca.pem", false, S::kRoots),
        place("/usr/lib/ssl/certs", true, S::kMissing)},
       "the server's certificate is not trusted by the roots in SSL_CERT_FILE=/x/other-ca.pem"},
      {{place("/etc/ssl/certs/ca-certificates.crt", false, S::kRoots),
        place("/etc/ssl/certs", true, S::kRoots)},
       "the server's certificate is not trusted by the roots in "
       "/etc/ssl/certs/ca-certificates.crt and /etc/ssl/certs"},
  };
  for (const auto& c : cases) EXPECT_EQ(UntrustedNote(c.places), c.want) << c.want;
}

class ReadRootPlacesTest : public TempDirTest {};

TEST_F(ReadRootPlacesTest, FilesAndFoldersThatHoldRootsOrNot) {
  namespace fs = std::filesystem;
  // The marker stands after a junk line and no complete certificate follows, so finding the marker
  // is enough. Each temporary stream closes at the end of its statement, which puts the bytes in
  // place before they are read.
  std::ofstream(root_ / "bundle.pem") << "junk\n-----BEGIN CERTIFICATE-----\nMIIB\n";
  std::ofstream(root_ / "empty.pem") << "";
  fs::create_directories(root_ / "hashed");
  // The content is no certificate: the entry's name alone makes the folder count.
  std::ofstream(root_ / "hashed" / "5ad8a5d6.0") << "x";
  fs::create_directories(root_ / "plain");
  std::ofstream(root_ / "plain" / "readme.txt") << "x";
  const struct {
    std::string name;
    bool folder;
    RootPlace::State want;
  } cases[] = {
      {"bundle.pem", false, RootPlace::kRoots},    {"empty.pem", false, RootPlace::kNoRoots},
      {"missing.pem", false, RootPlace::kMissing}, {"hashed", true, RootPlace::kRoots},
      {"plain", true, RootPlace::kNoRoots},        {"missing", true, RootPlace::kMissing},
      {"hashed", false, RootPlace::kMissing},  // a folder where a file was named
  };
  for (const auto& c : cases) {
    // The state is left out and starts as kMissing.
    std::vector<RootPlace> places{{c.name, (root_ / c.name).string(), c.folder}};
    ReadRootPlaces(&places);
    EXPECT_EQ(places[0].state, c.want) << c.name;
  }
}

}  // namespace
