// Which proxy carries the launcher's HTTPS requests, from the environment.
#ifndef LAUNCHER_NET_PROXY_H_
#define LAUNCHER_NET_PROXY_H_

#include <functional>
#include <string>
#include <string_view>

struct ProxySetting {
  bool configured = false;  // a proxy address was found
  bool valid = false;       // it parsed as a URL; when not, every request fails
  std::string error;        // why it did not parse
  std::string scheme;       // "http" or "https"
  std::string host;         // as written, brackets of an IPv6 literal included
  int port = 0;
  bool has_user = false;
  std::string user, password;  // percent-decoded
  std::string no_proxy;        // hosts reached directly, as NO_PROXY lists them
};

// Reads the variables for HTTPS requests: HTTPS_PROXY, else https_proxy, else
// HTTP_PROXY, else http_proxy (the first that is not empty), and NO_PROXY,
// else no_proxy. `getenv` gives "" for an unset variable.
ProxySetting ProxyForHttps(const std::function<std::string(const char*)>& getenv);

// Parses a proxy address: [scheme "://"] [user [":" password] "@"] host
// [":" port] ["/"]. Without a scheme "http" is taken; without a port the
// scheme's default. The user part may hold only letters, digits,
// - . _ : ~ ! $ & ' ( ) * + , ; = % @ and "%" must start a two-digit escape.
void ParseProxyUrl(std::string_view url, ProxySetting* proxy);

#endif  // LAUNCHER_NET_PROXY_H_
