#include "net/trusted_roots.h"

namespace {

// Bundles of every trusted root in one PEM file, most common layout first.
constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, CentOS
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/etc/ssl/cert.pem",                                  // Alpine
};

// Folders of roots under their hash names (c_rehash).
constexpr const char* kFolders[] = {
    "/etc/ssl/certs",                    // Debian, Ubuntu, SUSE, Alpine
    "/var/lib/ca-certificates/openssl",  // SUSE
    "/etc/pki/tls/certs",                // Fedora, RHEL
};

template <size_t N>
std::string FirstExisting(const char* const (&paths)[N],
                          const std::function<bool(const std::string&)>& exists) {
  for (const char* path : paths) {
    if (exists(path)) return path;
  }
  return "";
}

}  // namespace

RootLocations ChooseRootLocations(std::string_view env_file, std::string_view env_dir,
                                  const std::string& default_file, const std::string& default_dir,
                                  const std::function<bool(const std::string&)>& exists) {
  RootLocations where;
  if (!env_file.empty() || !env_dir.empty() || exists(default_file) || exists(default_dir)) {
    where.openssl_defaults = true;
    return where;
  }
  where.file = FirstExisting(kBundles, exists);
  where.dir = FirstExisting(kFolders, exists);
  return where;
}
