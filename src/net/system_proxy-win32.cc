// Windows: the current user's Internet settings, an automatic-configuration
// (PAC) script and auto-detection (WPAD), as WinHTTP resolves them.
#include <windows.h>
#include <winhttp.h>

#include "net/proxy.h"
#include "net/system_proxy.h"
#include "platform/win32_text.h"

namespace {

// Limits on fetching a PAC script (each step of the request: name lookup,
// connection, sending, receiving), so that a script that cannot be reached
// costs at most a few seconds, once per run and host.
constexpr int kScriptStepLimitMs = 5000;

std::string Text(const wchar_t* s) { return s ? Narrow(s) : std::string(); }

// Asks WinHTTP to run the script or auto-detection for `url`; false when it
// gives no answer (no script found, or one that cannot be fetched or run).
bool AutoProxy(const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& ie, const std::wstring& url,
               std::vector<std::string>* routes) {
  HINTERNET session = WinHttpOpen(L"launcher", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return false;
  WinHttpSetTimeouts(session, kScriptStepLimitMs, kScriptStepLimitMs, kScriptStepLimitMs,
                     kScriptStepLimitMs);
  WINHTTP_AUTOPROXY_OPTIONS options = {};
  if (ie.lpszAutoConfigUrl) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
  }
  if (ie.fAutoDetect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info = {};
  const bool answered = WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
  if (answered) {
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) {
      *routes = ParseProxyList(Text(info.lpszProxy));
    }
    if (routes->empty()) routes->emplace_back();  // the script said DIRECT
  }
  if (info.lpszProxy) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
  WinHttpCloseHandle(session);
  return answered;
}

}  // namespace

std::vector<std::string> SystemProxiesFor(const std::string& host) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie = {};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return {};
  std::vector<std::string> routes;
  // As Windows does: a script (or auto-detection) first; the fixed proxy
  // when it gives no answer.
  if (ie.lpszAutoConfigUrl || ie.fAutoDetect) {
    AutoProxy(ie, Widen("https://" + host + "/"), &routes);
  }
  if (routes.empty() && ie.lpszProxy) {
    if (BypassesProxy(Text(ie.lpszProxyBypass), host)) {
      routes.emplace_back();
    } else {
      routes = ParseProxyList(Text(ie.lpszProxy));
    }
  }
  for (wchar_t* s : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass}) {
    if (s) GlobalFree(s);
  }
  return routes;
}
