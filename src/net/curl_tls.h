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

// What a failed verification's text adds: whether any trusted roots were
// found, where they were looked for, and which store was used
// (UntrustedNote). With `only_if_named`, "" unless the environment names
// the roots (SSL_CERT_FILE, SSL_CERT_DIR): for failures that may have
// nothing to do with them.
std::string TrustedRootsNote(bool only_if_named);

// CURLOPT_SOCKOPTFUNCTION: makes the socket not inheritable.
int OnSocketCreated(void* user, curl_socket_t socket, curlsocktype purpose);

// Whether the socket's TCP connection is made (it has a peer).
bool SocketConnected(curl_socket_t socket);

#endif  // LAUNCHER_NET_CURL_TLS_H_
