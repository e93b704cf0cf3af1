#include "net/proxy.h"

#include <cstring>

#include "base/text.h"

namespace {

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
  if (const size_t slash = rest.find_first_of("/?#"); slash != std::string_view::npos) {
    rest = rest.substr(0, slash);
  }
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
  const size_t bracket = rest.rfind(']');
  const size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  for (char c : host) {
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
    break;
  }
  proxy.no_proxy = getenv("NO_PROXY");
  if (proxy.no_proxy.empty()) proxy.no_proxy = getenv("no_proxy");
  return proxy;
}
