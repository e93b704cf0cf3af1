// Where a program linked with its own OpenSSL finds the system's trusted
// roots. OpenSSL looks only below the folder it was built for (Debian's
// /usr/lib/ssl); each distribution keeps its roots elsewhere. A plain rule,
// tested on every platform.
#ifndef LAUNCHER_NET_TRUSTED_ROOTS_H_
#define LAUNCHER_NET_TRUSTED_ROOTS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// A place where trusted roots were looked for, as a failed verification
// names it.
struct RootPlace {
  std::string shown;  // "SSL_CERT_FILE=/x/ca.pem", or the path itself
  std::string path;   // empty for a store that is no file (Windows' own)
  bool folder = false;
  enum State { kMissing, kNoRoots, kRoots };
  State state = kMissing;
};

// The places a program linked with OpenSSL looked at, by the rule of
// ChooseRootLocations: SSL_CERT_FILE and SSL_CERT_DIR in place of OpenSSL's
// own when set; else the layout found; else every known layout.
std::vector<RootPlace> RootPlacesLookedAt(std::string_view env_file, std::string_view env_dir,
                                          const std::string& default_file,
                                          const std::string& default_dir,
                                          const std::function<bool(const std::string&)>& exists);

// Reads the state of each place with a path: a file holds roots when it
// holds a PEM certificate (within its first 16 MiB), a folder when it holds
// an entry named as OpenSSL's hashed folders name them ("5ad8a5d6.0").
void ReadRootPlaces(std::vector<RootPlace>* places);

// What a failed verification adds to its cause: "no trusted roots were
// found; looked in: <each place and why it gave none>", or "the server's
// certificate is not trusted by the roots in <the places that hold some>".
std::string UntrustedNote(const std::vector<RootPlace>& places);

#endif  // LAUNCHER_NET_TRUSTED_ROOTS_H_
