// Schannel: the system's trusted roots, or the file SSL_CERT_FILE names.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h
#include <windows.h>

#include "net/curl_tls.h"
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

std::string TrustedRootsSource() {
  std::string file;
  if (!Process::Default()->GetEnv("SSL_CERT_FILE", &file) || file.empty()) return "";
  return " (SSL_CERT_FILE=" + file + ")";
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
