// Where a program linked with its own OpenSSL finds the system's trusted
// roots. OpenSSL looks only below the folder it was built for (Debian's
// /usr/lib/ssl); each distribution keeps its roots elsewhere. A plain rule,
// tested on every platform.
#ifndef LAUNCHER_NET_TRUSTED_ROOTS_H_
#define LAUNCHER_NET_TRUSTED_ROOTS_H_

#include <functional>
#include <string>
#include <string_view>

struct RootLocations {
  // True: OpenSSL's own default places (which honour SSL_CERT_FILE and
  // SSL_CERT_DIR). Else the bundle file and the hashed folder below, each
  // empty when the system has none.
  bool openssl_defaults = false;
  std::string file;
  std::string dir;

  bool operator==(const RootLocations&) const = default;
};

// `env_file` and `env_dir` are SSL_CERT_FILE and SSL_CERT_DIR ("" when
// unset), `default_file` and `default_dir` OpenSSL's built-in places,
// `exists` whether a path exists. Either variable set, or either default
// place present: OpenSSL's defaults, as on the distribution it was built
// for. Else the first bundle and the first folder of the known layouts
// (Debian and Ubuntu, Fedora and RHEL, SUSE, Alpine).
RootLocations ChooseRootLocations(std::string_view env_file, std::string_view env_dir,
                                  const std::string& default_file, const std::string& default_dir,
                                  const std::function<bool(const std::string&)>& exists);

#endif  // LAUNCHER_NET_TRUSTED_ROOTS_H_
