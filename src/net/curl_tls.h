// What the transport leaves to the platform: which roots a server
// certificate is verified against, how a new socket is kept from programs
// the launcher starts, and whether it is connected yet.
#ifndef LAUNCHER_NET_CURL_TLS_H_
#define LAUNCHER_NET_CURL_TLS_H_

#include <curl/curl.h>

#include <string>

// Points a transfer at the system's trusted roots. SSL_CERT_FILE, when set,
// names the roots instead (and on POSIX SSL_CERT_DIR, as OpenSSL reads them).
// Certificate and host name are always verified.
void SetTrustedRoots(CURL* curl);

// Where the roots came from when not from the system, for a failed
// verification's text: " (SSL_CERT_FILE=/x/ca.pem)", or "" when the
// system's own roots were used.
std::string TrustedRootsSource();

// CURLOPT_SOCKOPTFUNCTION: makes the socket not inheritable.
int OnSocketCreated(void* user, curl_socket_t socket, curlsocktype purpose);

// Whether the socket's TCP connection is made (it has a peer).
bool SocketConnected(curl_socket_t socket);

#endif  // LAUNCHER_NET_CURL_TLS_H_
