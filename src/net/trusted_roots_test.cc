#include "net/trusted_roots.h"

#include <gtest/gtest.h>

#include <set>

namespace {

constexpr char kDefaultFile[] = "/usr/lib/ssl/cert.pem";
constexpr char kDefaultDir[] = "/usr/lib/ssl/certs";

TEST(ChooseRootLocationsTest, OpenSslDefaultsFirstThenEachDistributionsLayout) {
  const struct {
    const char* name;
    std::string env_file, env_dir;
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
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
