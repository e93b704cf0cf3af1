// Schannel: the system's trusted roots, or the file SSL_CERT_FILE names.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h
#include <windows.h>

#include "net/curl_tls.h"
#include "net/trusted_roots.h"
#include "platform/process.h"

void SetTrustedRoots(CURL* curl) {
  std::string file;
  if (Process::Default()->GetEnv("SSL_CERT_FILE", &file) && !file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  // A revocation list that cannot be reached (a proxy that allows only
  // CONNECT) must not fail every request; a revoked certificate still does.
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
}

std::string TrustedRootsNote(bool only_if_named) {
  std::string file;
  const bool named = Process::Default()->GetEnv("SSL_CERT_FILE", &file) && !file.empty();
  if (only_if_named && !named) return "";
  std::vector<RootPlace> places;
  if (named) {
    places.push_back({"SSL_CERT_FILE=" + file, file, false});
    ReadRootPlaces(&places);
  } else {
    places.push_back({"the Windows certificate store", "", false, RootPlace::kRoots});
  }
  return UntrustedNote(places);
}

int OnSocketCreated(void*, curl_socket_t socket, curlsocktype) {
  // Sockets are inheritable by default on Windows.
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  return CURL_SOCKOPT_OK;
}

bool SocketConnected(curl_socket_t socket) {
  sockaddr_storage peer;
  int length = sizeof peer;
  return ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}
