/*
 * Turns proxy configuration text into decisions: which proxy to use, how to sign on at it and
 * which hosts go around it. ProxyForHttps picks one environment value and hands it to
 * ParseProxyUrl, which fills a ProxySetting piece by piece and stops at the first error.
 * ParseProxyList and BypassesProxy read system-style lists instead, both through SplitList, and
 * ChooseProxySignOn works on bit masks alone. The functions keep no state between calls, so
 * results depend on the arguments and, for ProxyForHttps, on what its `getenv` callback returns.
 */
#include "net/proxy.h"

#include <cstring>

#include "base/text.h"

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; DecodeUserInfo relies on the negative
// value to spot a broken escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a user-info part; false when it holds a character that a URL
// does not allow there or a broken escape.
bool DecodeUserInfo(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the part: in "p%4" the "%" is at index 1, and 1 + 2 reaches
      // the size of 3, so the escape is refused before reading past the end.
      if (i + 2 >= s.size()) return false;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::strchr("-._:~!$&'()*+,;=@", c) != nullptr;
    if (!ok) return false;
    *out += c;
  }
  return true;
}

bool ParsePort(std::string_view s, int* port) {
  // Five digits at most keep `value` far from int overflow; 99999 still gets through here and is
  // refused by the range check below. `*port` is written on success alone, so the caller's default
  // survives a failure.
  if (s.empty() || s.size() > 5) return false;
  int value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  *port = value;
  return true;
}

void Fail(ProxySetting* proxy, const std::string& why) {
  proxy->valid = false;
  proxy->error = why;
}

}  // namespace

// Fields are overwritten but not reset first, so pass a fresh ProxySetting. After a failure
// `configured` stays true and `valid` is false, and the pieces parsed before the error remain
// filled in.
void ParseProxyUrl(std::string_view url, ProxySetting* proxy) {
  proxy->configured = true;
  proxy->valid = true;
  std::string_view rest = url;
  proxy->scheme = "http";
  if (const size_t sep = rest.find("://"); sep != std::string_view::npos) {
    proxy->scheme = AsciiLower(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  }
  if (proxy->scheme != "http" && proxy->scheme != "https") {
    return Fail(proxy, "unsupported proxy scheme \"" + proxy->scheme + "\"");
  }
  // The cut comes before the search for "@", so a password holding "/", "?" or "#" must have it
  // percent-encoded.
  if (const size_t slash = rest.find_first_of("/?#"); slash != std::string_view::npos) {
    rest = rest.substr(0, slash);
  }
  // The last "@" ends the user part and the first ":" inside it ends the name: "u:pa@ss@h:2" gives
  // user "u", password "pa@ss" and host "h".
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    const size_t colon = userinfo.find(':');
    proxy->has_user = true;
    if (!DecodeUserInfo(userinfo.substr(0, colon), &proxy->user) ||
        (colon != std::string_view::npos &&
         !DecodeUserInfo(userinfo.substr(colon + 1), &proxy->password))) {
      return Fail(proxy, "invalid user information in proxy URL");
    }
    rest.remove_prefix(at + 1);
  }
  std::string_view host = rest, port;
  // A colon counts as the port separator only after the closing bracket: "[::1]:3128" splits at
  // the last colon, while "[::1]" stays whole.
  const size_t bracket = rest.rfind(']');
  const size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  for (char c : host) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // fail this test. "%" is refused because the host is not decoded.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '%') {
      return Fail(proxy, "invalid character in proxy host");
    }
  }
  if (host.empty()) return Fail(proxy, "proxy URL without a host");
  proxy->host = std::string(host);
  proxy->port = proxy->scheme == "https" ? 443 : 80;
  if (!port.empty() && !ParsePort(port, &proxy->port)) {
    return Fail(proxy, "invalid port in proxy URL");
  }
}

ProxySetting ProxyForHttps(const std::function<std::string(const char*)>& getenv) {
  ProxySetting proxy;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const std::string value = getenv(name);
    if (value.empty()) continue;
    ParseProxyUrl(value, &proxy);
    // The first non-empty variable decides even when it does not parse; a bad HTTPS_PROXY does not
    // fall back to HTTP_PROXY.
    break;
  }
  proxy.no_proxy = getenv("NO_PROXY");
  if (proxy.no_proxy.empty()) proxy.no_proxy = getenv("no_proxy");
  return proxy;
}

const char* ProxySignOnName(int scheme) {
  switch (scheme) {
    case kSignOnBasic:
      return "Basic";
    case kSignOnNtlm:
      return "NTLM";
    case kSignOnNegotiate:
      return "Negotiate";
  }
  return "";
}

SignOnChoice ChooseProxySignOn(int offered, bool has_user, int available, bool system_sign_on) {
  // A way counts only when both sides have it: offered 6 (NTLM and Negotiate) with available 3
  // (Basic and NTLM) leaves 2, NTLM.
  const int usable = offered & available;
  if (has_user) {
    if (usable & kSignOnNtlm) return {kSignOnNtlm, false};
    if (usable & kSignOnNegotiate) return {kSignOnNegotiate, false};
    return {};
  }
  if (usable & kSignOnNegotiate) return {kSignOnNegotiate, true};
  if (system_sign_on && (usable & kSignOnNtlm)) return {kSignOnNtlm, true};
  return {};
}

namespace {

bool IsListSeparator(char c) { return c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The views point into `list`, which must outlive them. Runs of separators yield no empty entries,
// so " ; " gives an empty vector.
std::vector<std::string_view> SplitList(std::string_view list, bool comma_too) {
  std::vector<std::string_view> out;
  auto sep = [&](char c) { return IsListSeparator(c) || (comma_too && c == ','); };
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && sep(list[i])) ++i;
    const size_t start = i;
    while (i < list.size() && !sep(list[i])) ++i;
    if (i > start) out.push_back(list.substr(start, i - start));
  }
  return out;
}

// Whether `text` matches `pattern`, where "*" stands for any run of
// characters; both lower-case.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::vector<std::string> ParseProxyList(std::string_view list) {
  // PAC answers come as "PROXY a:1; DIRECT" (a keyword, then the address);
  // Internet settings as "a:1" or "http=a:1;https=b:2".
  const std::vector<std::string_view> words = SplitList(list, false);
  bool per_scheme = false;
  // One "=" anywhere switches the whole list to per-scheme reading, and plain entries in it are
  // then ignored.
  for (std::string_view w : words) per_scheme |= w.find('=') != std::string_view::npos;
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string word = AsciiLower(words[i]);
    if (per_scheme) {
      // The keyword is tested in lower case, but the address is cut from the original word and
      // keeps its case. An "https=" with nothing after it is dropped.
      if (word.starts_with("https=") && word.size() > 6)
        out.push_back(std::string(words[i].substr(6)));
      continue;
    }
    if (word == "direct") {
      out.emplace_back();
    } else if (word == "proxy" || word == "http" || word == "https") {
      if (i + 1 < words.size()) {
        // Advancing `i` consumes the address, so the loop does not read it again as an entry of
        // its own.
        const std::string address(words[++i]);
        out.push_back(word == "https" ? "https://" + address : address);
      }
    } else if (word == "socks" || word == "socks4" || word == "socks5") {
      ++i;
    } else {
      out.push_back(std::string(words[i]));
    }
  }
  return out;
}

bool BypassesProxy(std::string_view bypass, std::string_view host) {
  std::string name = AsciiLower(host);
  // Strips an IPv6 literal's brackets, so "[::1]" is matched as "::1".
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  for (std::string_view entry : SplitList(bypass, true)) {
    std::string pattern = AsciiLower(entry);
    if (pattern == "<local>") {
      // The colon test keeps IPv6 addresses, which may have no dot, from counting as local names.
      if (name.find('.') == std::string::npos && name.find(':') == std::string::npos) return true;
      continue;
    }
    if (const size_t scheme = pattern.find("://"); scheme != std::string::npos) {
      pattern.erase(0, scheme + 3);
    }
    // A port after the host ("*.corp:443"), but not the colons of an IPv6
    // address.
    if (const size_t colon = pattern.rfind(':');
        colon != std::string::npos && pattern.find(':') == colon) {
      pattern.erase(colon);
    }
    if (!pattern.empty() && WildcardMatch(pattern, name)) return true;
  }
  return false;
}
