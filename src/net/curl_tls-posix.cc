// OpenSSL: the roots as OpenSSL finds them.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "net/curl_tls.h"
#include "net/trusted_roots.h"

namespace {

// Trust the system's roots as OpenSSL finds them, which honours SSL_CERT_FILE
// and SSL_CERT_DIR, rather than a bundle path fixed when libcurl was built;
// where OpenSSL's own places are missing (a release program on another
// distribution), the roots where that distribution keeps them.
// The store is loaded once and shared by every connection (OpenSSL counts its
// references and allows concurrent lookups).
X509_STORE* SystemRoots() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s == nullptr) return s;
    const char* file = std::getenv(X509_get_default_cert_file_env());
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    const RootLocations where = ChooseRootLocations(
        file != nullptr ? file : "", dir != nullptr ? dir : "", X509_get_default_cert_file(),
        X509_get_default_cert_dir(),
        [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; });
    if (where.openssl_defaults) {
      X509_STORE_set_default_paths(s);
    } else {
      if (!where.file.empty()) X509_STORE_load_file(s, where.file.c_str());
      if (!where.dir.empty()) X509_STORE_load_path(s, where.dir.c_str());
    }
    return s;
  }();
  return store;
}

CURLcode UseSystemRoots(CURL*, void* ssl_ctx, void*) {
  X509_STORE* roots = SystemRoots();
  if (roots == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots);
  return CURLE_OK;
}

}  // namespace

void SetTrustedRoots(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, UseSystemRoots);
}

std::string TrustedRootsNote(bool only_if_named) {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  const std::string env_file = file != nullptr ? file : "", env_dir = dir != nullptr ? dir : "";
  if (only_if_named && env_file.empty() && env_dir.empty()) return "";
  std::vector<RootPlace> places = RootPlacesLookedAt(
      env_file, env_dir, X509_get_default_cert_file(), X509_get_default_cert_dir(),
      [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; });
  ReadRootPlaces(&places);
  return UntrustedNote(places);
}

int OnSocketCreated(void*, curl_socket_t fd, curlsocktype) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

bool SocketConnected(curl_socket_t fd) {
  sockaddr_storage peer;
  socklen_t length = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}
