/*
 * Scans response headers in received order; comparing lengths first keeps strncasecmp within both
 * names.
 */
#include "net/http_transport.h"

#include <strings.h>

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}
