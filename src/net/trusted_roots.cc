/*
 * Chooses where trusted root certificates are looked for, and explains a failed trust check by
 * what those places hold. OpenSSL's own locations win when the environment or an existing default
 * names one; otherwise known system paths are tried. RootPlacesLookedAt repeats that choice as a
 * list, ReadRootPlaces fills in each entry's state from the disk, and UntrustedNote words the
 * result, so it needs the states to be read first. The choice itself reaches the disk only through
 * the `exists` callback.
 */
#include "net/trusted_roots.h"

#include <filesystem>
#include <fstream>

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

// N is deduced from the array, so lists of different lengths share this code. The order of the
// list is the preference, and "" means that none exists.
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
  // One of the four is enough. A set variable is not checked for existence, so a wrong path in it
  // still keeps the system paths from being tried.
  if (!env_file.empty() || !env_dir.empty() || exists(default_file) || exists(default_dir)) {
    where.openssl_defaults = true;
    return where;
  }
  where.file = FirstExisting(kBundles, exists);
  where.dir = FirstExisting(kFolders, exists);
  // File and folder are chosen independently: either may be empty, or both.
  return where;
}

// Takes the same arguments as ChooseRootLocations and calls it, so the list cannot drift from the
// choice; the two must be given the same values.
std::vector<RootPlace> RootPlacesLookedAt(std::string_view env_file, std::string_view env_dir,
                                          const std::string& default_file,
                                          const std::string& default_dir,
                                          const std::function<bool(const std::string&)>& exists) {
  const RootLocations where =
      ChooseRootLocations(env_file, env_dir, default_file, default_dir, exists);
  std::vector<RootPlace> places;
  auto add = [&](const std::string& shown, const std::string& path, bool folder) {
    places.push_back({shown, path, folder});
  };
  if (where.openssl_defaults) {
    // Each variable replaces only the default of its own kind: with SSL_CERT_FILE set and
    // SSL_CERT_DIR empty, the list is the variable's file and the default folder.
    if (env_file.empty()) {
      add(default_file, default_file, false);
    } else {
      add("SSL_CERT_FILE=" + std::string(env_file), std::string(env_file), false);
    }
    if (env_dir.empty()) {
      add(default_dir, default_dir, true);
    } else {
      add("SSL_CERT_DIR=" + std::string(env_dir), std::string(env_dir), true);
    }
    return places;
  }
  if (!where.file.empty()) {
    add(where.file, where.file, false);
  } else {
    // Nothing was found, so every candidate is listed and the note can name each path that was
    // tried.
    for (const char* path : kBundles) add(path, path, false);
  }
  if (!where.dir.empty()) {
    add(where.dir, where.dir, true);
  } else {
    for (const char* path : kFolders) add(path, path, true);
  }
  return places;
}

namespace {

// Looks for a PEM header at the start of a line and does not parse the certificate after it.
bool FileHoldsCertificate(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  // Stops once 16 MiB have been read, so a huge file is not read to its end. The limit is tested
  // between lines, and the 1 added stands for the newline that getline drops.
  for (size_t read = 0; read < (16u << 20) && std::getline(in, line); read += line.size() + 1) {
    if (line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0 ||
        line.rfind("-----BEGIN TRUSTED CERTIFICATE-----", 0) == 0) {
      return true;
    }
  }
  return false;
}

// Accepts eight lower-case hex digits, a dot and at least one decimal digit: "0123abcd.0" passes,
// while "0123ABCD.0", "0123abcd." and "0123abcd.r0" do not.
bool IsHashName(const std::string& name) {
  const size_t dot = name.find('.');
  if (dot != 8 || dot + 1 >= name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok =
        i < 8 ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') : i == 8 || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Judges by file names alone and opens no file. The error_code overloads turn a folder that cannot
// be listed into false instead of an exception.
bool FolderHoldsRoots(const std::string& path) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (IsHashName(it->path().filename().string())) return true;
  }
  return false;
}

}  // namespace

void ReadRootPlaces(std::vector<RootPlace>* places) {
  for (RootPlace& place : *places) {
    // An entry without a path keeps the state it came with.
    if (place.path.empty()) continue;
    std::error_code ec;
    // Follows symbolic links, so a link counts as what it points to.
    const auto status = std::filesystem::status(place.path, ec);
    // The kind must match too: a folder found where a file is expected counts as missing.
    const bool present = !ec && (place.folder ? std::filesystem::is_directory(status)
                                              : std::filesystem::exists(status) &&
                                                    !std::filesystem::is_directory(status));
    if (!present) {
      place.state = RootPlace::kMissing;
    } else if (place.folder ? FolderHoldsRoots(place.path) : FileHoldsCertificate(place.path)) {
      place.state = RootPlace::kRoots;
    } else {
      place.state = RootPlace::kNoRoots;
    }
  }
}

// If some places hold roots, only those are named, since the certificate was checked against them;
// otherwise every place is listed with its reason, as in "/etc/ssl/certs (no such folder)".
std::string UntrustedNote(const std::vector<RootPlace>& places) {
  std::string trusted;
  for (const RootPlace& place : places) {
    if (place.state != RootPlace::kRoots) continue;
    trusted += (trusted.empty() ? "" : " and ") + place.shown;
  }
  if (!trusted.empty()) return "the server's certificate is not trusted by the roots in " + trusted;
  std::string looked;
  for (const RootPlace& place : places) {
    // No place is in state kRoots by now, so what is not kNoRoots is worded as missing.
    const char* why = place.state == RootPlace::kNoRoots ? "holds no certificate"
                      : place.folder                     ? "no such folder"
                                                         : "no such file";
    looked += (looked.empty() ? "" : ", ") + place.shown + " (" + why + ")";
  }
  return "no trusted roots were found; looked in: " + looked;
}
