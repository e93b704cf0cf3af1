// Windows: the current user's Internet settings, an automatic-configuration
// (PAC) script and auto-detection (WPAD), as WinHTTP resolves them.
#include <windows.h>
#include <winhttp.h>

#include <optional>

#include "net/proxy.h"
#include "net/system_proxy.h"
#include "platform/win32_text.h"

namespace {

// Limits WinHTTP sets itself on fetching a PAC script (each step of the
// request: name lookup, connection, sending, receiving). Not all of them
// hold everywhere (Wine waits on a silent server regardless), nor do they
// bound running the script: DiscoverProxies bounds the whole.
constexpr int kScriptStepLimitMs = 5000;

std::string Text(const wchar_t* s) { return s ? Narrow(s) : std::string(); }

// Asks WinHTTP for one step for `url`: runs the script, or auto-detection
// and the script it finds. Nothing when it gives no answer (no script
// found, or one that cannot be fetched or run). Wine refuses one call that
// asks for both ways at once; Windows takes either, so they are asked for in
// turn (DiscoverySteps).
std::optional<std::vector<std::string>> AskWinHttp(const DiscoveryStep& step,
                                                   const std::wstring& url) {
  HINTERNET session = WinHttpOpen(L"launcher", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return std::nullopt;
  WinHttpSetTimeouts(session, kScriptStepLimitMs, kScriptStepLimitMs, kScriptStepLimitMs,
                     kScriptStepLimitMs);
  WINHTTP_AUTOPROXY_OPTIONS options = {};
  const std::wstring script_url = Widen(step.url);
  if (step.kind == DiscoveryStep::kScript) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script_url.c_str();
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info = {};
  std::optional<std::vector<std::string>> routes;
  if (WinHttpGetProxyForUrl(session, url.c_str(), &options, &info)) {
    routes.emplace();
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) {
      *routes = ParseProxyList(Text(info.lpszProxy));
    }
    if (routes->empty()) routes->emplace_back();  // the script said DIRECT
  }
  if (info.lpszProxy) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
  WinHttpCloseHandle(session);
  return routes;
}

}  // namespace

std::vector<std::string> SystemProxiesFor(const std::string& host) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie = {};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return {};
  std::vector<std::string> routes;
  // As Windows does: auto-detection, then the script, each bounded; the
  // fixed proxy when neither gives an answer.
  const std::wstring url = Widen("https://" + host + "/");
  const std::optional<std::vector<std::string>> discovered = DiscoverProxies(
      DiscoverySteps(ie.fAutoDetect, Text(ie.lpszAutoConfigUrl)),
      [url](const DiscoveryStep& step) { return AskWinHttp(step, url); }, CurrentSlowDiscoveries(),
      kDiscoveryLimit);
  if (discovered) routes = *discovered;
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
