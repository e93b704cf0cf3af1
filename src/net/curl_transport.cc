// CurlTransport: the HTTP layer on libcurl, on both platforms; the TLS
// library's trust set-up is in curl_tls-*.cc.
#include <curl/curl.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "net/curl_tls.h"
#include "net/http_transport.h"
#include "net/proxy.h"
#include "net/retry.h"
#include "net/system_proxy.h"
#include "platform/process.h"

namespace {

// A transfer that moves no byte for this long is taken as broken; there is no
// limit on a request as a whole.
constexpr long kStallLimitSeconds = 60;

struct Transfer {
  HttpResponse* response;
  const BodySink* on_body;
  CURL* curl = nullptr;
  long handshake_timeout_ms = 0;       // 0: no limit
  std::vector<curl_socket_t> sockets;  // opened by this attempt (a reused connection: none)
  curl_off_t connected_us = -1;        // when one of them was first seen connected
  bool handshake_overdue = false;
  bool body_started = false;
  bool aborted = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new header block (after 100 Continue, say).
    t->response->headers.clear();
    const size_t blank = line.find(' ');
    t->response->status_text = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    t->response->status = std::atoi(t->response->status_text.c_str());
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    t->response->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body_started = true;
  if (!(*t->on_body)(std::string_view(data, size * n))) {
    t->aborted = true;
    return 0;
  }
  return size * n;
}

// Enforces the TLS handshake limit: from the TCP connection (through a proxy:
// to the proxy, so the tunnel's set-up counts too) to the end of the
// handshake. libcurl records no time for the TCP connection alone, so the
// sockets this request opened are asked whether they are connected yet.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->handshake_timeout_ms <= 0) return 0;
  curl_off_t handshaken = 0, now = 0;
  curl_easy_getinfo(t->curl, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  if (handshaken > 0) return 0;
  curl_easy_getinfo(t->curl, CURLINFO_TOTAL_TIME_T, &now);
  if (t->connected_us < 0) {
    for (curl_socket_t socket : t->sockets) {
      if (SocketConnected(socket)) {
        t->connected_us = now;
        break;
      }
    }
    return 0;
  }
  t->handshake_overdue = now - t->connected_us > t->handshake_timeout_ms * 1000;
  return t->handshake_overdue ? 1 : 0;
}

// CURLOPT_SOCKOPTFUNCTION: notes the request's new connection.
int OnSocket(void* user, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(user)->sockets.push_back(socket);
  return OnSocketCreated(nullptr, socket, purpose);
}

std::string GetEnv(const char* name) {
  std::string value;
  Process::Default()->GetEnv(name, &value);
  return value;
}

// The host of an "https://host[:port]/..." URL, brackets of an IPv6 literal
// included.
std::string HostOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    authority.erase(colon);
  }
  return authority;
}

// The ways of signing on at a proxy that this libcurl has.
int AvailableSignOn(bool* system_sign_on) {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  *system_sign_on = (v->features & CURL_VERSION_SSPI) != 0;
  int ways = kSignOnBasic;
  if (v->features & CURL_VERSION_NTLM) ways |= kSignOnNtlm;
  if (v->features & CURL_VERSION_SPNEGO) ways |= kSignOnNegotiate;
  return ways;
}

int SignOnBits(long curl_auth) {
  int bits = 0;
  if (curl_auth & CURLAUTH_BASIC) bits |= kSignOnBasic;
  if (curl_auth & CURLAUTH_NTLM) bits |= kSignOnNtlm;
  if (curl_auth & CURLAUTH_NEGOTIATE) bits |= kSignOnNegotiate;
  return bits;
}

unsigned long CurlAuth(int scheme) {
  switch (scheme) {
    case kSignOnNtlm:
      return CURLAUTH_NTLM;
    case kSignOnNegotiate:
      return CURLAUTH_NEGOTIATE;
  }
  return CURLAUTH_BASIC;
}

// How a request reaches its host: directly (`proxy.configured` false) or
// through one proxy.
struct Route {
  ProxySetting proxy;
  std::string address;  // "http://host:port", as failures name it
};

Route ProxyRoute(const ProxySetting& proxy) {
  return {proxy, proxy.scheme + "://" + proxy.host + ":" + std::to_string(proxy.port)};
}

class CurlTransport : public HttpTransport {
 public:
  // Made once, before any worker thread runs (curl_global_init is not
  // thread-safe).
  CurlTransport() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    available_sign_on_ = AvailableSignOn(&system_sign_on_);
  }

  TryOutcome Send(const HttpRequest& request, HttpResponse* response,
                  const BodySink& on_body) override {
    std::call_once(proxy_once_, [this] { proxy_ = ProxyForHttps(GetEnv); });
    const std::vector<Route> routes = RoutesFor(request);
    TryOutcome outcome;
    // The ways to the host in turn, as the table says.
    for (size_t i = 0; i < routes.size(); ++i) {
      *response = HttpResponse();
      Transfer transfer{response, &on_body};
      bool unreachable = false;
      const Status status = Perform(request, routes[i], &transfer, &unreachable);
      outcome = TryOutcome::Of(status, transfer.body_started, transfer.aborted);
      TryFacts facts;
      facts.kind = unreachable ? TryFacts::kUnreachable : TryFacts::kTransportFailed;
      facts.another_route = i + 1 < routes.size();
      if (outcome.kind != TryOutcome::kFailed || DecideNextTry(facts) != NextTry::kNextRoute) break;
    }
    return outcome;
  }

 private:
  using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

  // The environment's proxy (HTTPS_PROXY, the configured one, HTTP_PROXY)
  // wins; else the system's proxies for the host, asked once per host.
  std::vector<Route> RoutesFor(const HttpRequest& request) {
    if (!request.use_proxy) return {Route()};
    if (proxy_.configured) return {ProxyRoute(proxy_)};
    const std::string host = HostOf(request.url);
    std::lock_guard<std::mutex> lock(routes_mu_);
    auto found = system_routes_.find(host);
    if (found == system_routes_.end()) {
      std::vector<Route> routes;
      for (const std::string& address : SystemProxiesFor(host)) {
        Route route;
        if (!address.empty()) {
          ParseProxyUrl(address, &route.proxy);
          route = ProxyRoute(route.proxy);
        }
        routes.push_back(route);
      }
      if (routes.empty()) routes.emplace_back();
      found = system_routes_.emplace(host, std::move(routes)).first;
    }
    return found->second;
  }

  // Handles keep their connections open between requests; each is used by
  // one request at a time.
  Handle Acquire() {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.empty()) return Handle(curl_easy_init(), &curl_easy_cleanup);
    Handle h = std::move(idle_.back());
    idle_.pop_back();
    return h;
  }

  void Release(Handle h) {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.push_back(std::move(h));
  }

  // The way to sign on at the proxy at `address` that a 407 taught this run;
  // until then Basic where a user is configured, else none.
  SignOnChoice LearnedSignOn(const Route& route) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sign_on_.find(route.address);
    if (it != sign_on_.end()) return it->second;
    return {route.proxy.has_user ? kSignOnBasic : 0, false};
  }

  // After a 407 from the proxy: whether it offered a way this run has not
  // tried yet (then learned for every later request through it).
  bool LearnSignOn(CURL* c, const Route& route, const SignOnChoice& tried) {
    long offered = 0;
    curl_easy_getinfo(c, CURLINFO_PROXYAUTH_AVAIL, &offered);
    const SignOnChoice next = ChooseProxySignOn(SignOnBits(offered), route.proxy.has_user,
                                                available_sign_on_, system_sign_on_);
    if (next.scheme == 0 || next == tried) return false;
    std::lock_guard<std::mutex> lock(mu_);
    sign_on_[route.address] = next;
    return true;
  }

  Status Perform(const HttpRequest& request, const Route& route, Transfer* transfer,
                 bool* unreachable) {
    const std::string what = request.method + " \"" + request.url + "\": ";
    const bool via_proxy = route.proxy.configured;
    if (via_proxy && !route.proxy.valid) {
      return Status::Error(what + "proxyconnect: " + route.proxy.error);
    }
    Handle h = Acquire();
    if (!h) return Status::Error(what + "cannot create a transfer");
    CURL* c = h.get();
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& [name, value] : request.headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    CURLcode rc = CURLE_OK;
    SignOnChoice sign_on;
    long connect_code = 0;
    // A proxy that refuses the first way of signing on (Basic, or none) and
    // offers NTLM or Negotiate is asked again with that way, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      errbuf[0] = '\0';
      sign_on = via_proxy ? LearnedSignOn(route) : SignOnChoice();
      Configure(c, request, transfer, headers, errbuf);
      SetProxy(c, route, sign_on);
      rc = curl_easy_perform(c);
      connect_code = 0;
      curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect_code);
      if (rc == CURLE_OK || !via_proxy || connect_code != 407 || transfer->body_started) break;
      TryFacts facts;
      facts.kind = TryFacts::kSignOnAsked;
      facts.new_sign_on_way = LearnSignOn(c, route, sign_on);
      if (DecideNextTry(facts) != NextTry::kSignOnAgain) break;
    }
    curl_slist_free_all(headers);
    Release(std::move(h));
    if (rc == CURLE_OK) return Status();
    *unreachable = via_proxy && connect_code == 0 &&
                   (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY);
    std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_ABORTED_BY_CALLBACK && transfer->handshake_overdue) {
      cause = "the TLS handshake did not end within " +
              std::to_string(request.handshake_timeout_ms) + " ms of connecting";
    }
    // A failed verification says which roots it was checked against, or
    // that none were found and where they were looked for; a failed
    // handshake names roots the environment chose, the first suspect.
    const bool verification =
        rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE;
    if (verification || rc == CURLE_SSL_CONNECT_ERROR) {
      const std::string note = TrustedRootsNote(!verification);
      if (!note.empty()) cause += " (" + note + ")";
    }
    // A failure at the proxy names it and how this run signed on there.
    if (via_proxy && (*unreachable || (connect_code != 0 && connect_code / 100 != 2))) {
      cause += " (proxy " + route.address;
      if (sign_on.scheme) {
        cause += std::string(", ") + ProxySignOnName(sign_on.scheme);
        if (sign_on.signed_in_user) cause += " as the signed-in user";
      }
      cause += ")";
    }
    return Status::Error(what + cause);
  }

  static void Configure(CURL* c, const HttpRequest& request, Transfer* transfer,
                        curl_slist* headers, char* errbuf) {
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // S3 keys are literal: "a/./b" and "a/../b" name their own objects, and
    // the path sent must be the one signed.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, OnSocket);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, transfer);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (request.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    }
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    SetTrustedRoots(c);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "launcher/" LAUNCHER_VERSION);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.total_timeout_ms);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallLimitSeconds);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    transfer->curl = c;
    transfer->sockets.clear();
    transfer->connected_us = -1;
    transfer->handshake_overdue = false;
    // Plain HTTP has no handshake to limit.
    transfer->handshake_timeout_ms =
        request.url.starts_with("https://") ? request.handshake_timeout_ms : 0;
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, transfer);
  }

  static void SetProxy(CURL* c, const Route& route, const SignOnChoice& sign_on) {
    // An empty proxy also stops libcurl from reading the environment itself.
    if (!route.proxy.configured) {
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      return;
    }
    const ProxySetting& proxy = route.proxy;
    const std::string address = proxy.scheme + "://" + proxy.host;
    curl_easy_setopt(c, CURLOPT_PROXY, address.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
    curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (sign_on.scheme == 0) return;
    // One way at a time, so that its credentials go with the first request
    // (libcurl asks first, without any, when it may choose).
    curl_easy_setopt(c, CURLOPT_PROXYAUTH, CurlAuth(sign_on.scheme));
    if (sign_on.signed_in_user) {
      // No name and no password: the system's own credentials (SSPI) or the
      // user's Kerberos ticket.
      curl_easy_setopt(c, CURLOPT_PROXYUSERPWD, ":");
    } else {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    }
  }

  int available_sign_on_ = 0;
  bool system_sign_on_ = false;
  std::once_flag proxy_once_;
  ProxySetting proxy_;
  std::mutex routes_mu_;  // held while the system is asked, once per host
  std::map<std::string, std::vector<Route>> system_routes_;
  std::mutex mu_;
  std::map<std::string, SignOnChoice> sign_on_;
  std::vector<Handle> idle_;
};

}  // namespace

HttpTransport* DefaultHttpTransport() {
  static CurlTransport* transport = new CurlTransport();
  return transport;
}
