// Which proxy carries the launcher's HTTPS requests, from the environment.
#ifndef LAUNCHER_NET_PROXY_H_
#define LAUNCHER_NET_PROXY_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// Ways of signing on at a proxy, as bits.
enum ProxySignOn : int { kSignOnBasic = 1, kSignOnNtlm = 2, kSignOnNegotiate = 4 };

// The name of one way ("Basic", "NTLM", "Negotiate"; "" for none).
const char* ProxySignOnName(int scheme);

struct SignOnChoice {
  int scheme = 0;               // one ProxySignOn bit; 0: nothing to answer with
  bool signed_in_user = false;  // sign on as the user this process runs as

  bool operator==(const SignOnChoice&) const = default;
};

// How to answer a proxy's 407 that `offered` (bits) ways to sign on, given
// the ways the HTTP library has (`available`) and whether the system signs on
// for the signed-in user (`system_sign_on`: Windows' own security services).
// A configured user answers NTLM, else Negotiate, with its password. Without
// one: Negotiate, else NTLM, as the signed-in user where the system can;
// elsewhere Negotiate with the user's Kerberos ticket. Basic is never the
// answer: it went with the first request already, or there is no user.
SignOnChoice ChooseProxySignOn(int offered, bool has_user, int available, bool system_sign_on);

// The system's proxy lists (Windows' Internet settings, a PAC script's
// answer) read as the addresses to try in order, for an HTTPS request: ""
// for a direct connection ("DIRECT"), "host:port" or "https://host:port" for
// a proxy. A list with per-scheme entries ("http=a:1;https=b:2") gives its
// "https=" entries only; SOCKS entries are skipped. Entries are separated by
// ";" or white space.
std::vector<std::string> ParseProxyList(std::string_view list);

// Whether `host` is reached directly by a proxy bypass list such as
// "<local>;*.corp.example;10.*": entries separated by ";", "," or white
// space, "*" matching any run of characters, case-insensitive; a scheme or a
// port written with an entry is ignored; "<local>" names every host without a
// dot.
bool BypassesProxy(std::string_view bypass, std::string_view host);

#endif  // LAUNCHER_NET_PROXY_H_
