// CurlTransport: the HTTP layer on libcurl, on both platforms; the TLS
// library's trust set-up is in curl_tls-*.cc.
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "net/curl_tls.h"
#include "net/http_transport.h"
#include "net/proxy.h"
#include "platform/process.h"

namespace {

constexpr long kHandshakeLimitMs = 10000;
// A transfer that moves no byte for this long is taken as broken; there is no
// limit on a request as a whole.
constexpr long kStallLimitSeconds = 60;

struct Transfer {
  HttpResponse* response;
  const BodySink* on_body;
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

// Enforces the TLS handshake limit: from the TCP connection to the end of the
// handshake.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  CURL* curl = static_cast<CURL*>(user);
  curl_off_t connected = 0, handshaken = 0, now = 0;
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &now);
  const bool in_handshake = connected > 0 && handshaken == 0;
  return in_handshake && now - connected > kHandshakeLimitMs * 1000 ? 1 : 0;
}

std::string GetEnv(const char* name) {
  std::string value;
  Process::Default()->GetEnv(name, &value);
  return value;
}

class CurlTransport : public HttpTransport {
 public:
  // Made once, before any worker thread runs (curl_global_init is not
  // thread-safe).
  CurlTransport() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  Status Send(const HttpRequest& request, HttpResponse* response, const BodySink& on_body,
              bool* body_started, bool* aborted) override {
    std::call_once(proxy_once_, [this] { proxy_ = ProxyForHttps(GetEnv); });
    *response = HttpResponse();
    Transfer transfer{response, &on_body};
    Status status = Perform(request, &transfer);
    *body_started = transfer.body_started;
    *aborted = transfer.aborted;
    return status;
  }

 private:
  using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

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

  Status Perform(const HttpRequest& request, Transfer* transfer) {
    const std::string what = request.method + " \"" + request.url + "\": ";
    const bool via_proxy = request.use_proxy && proxy_.configured;
    if (via_proxy && !proxy_.valid) return Status::Error(what + "proxyconnect: " + proxy_.error);
    Handle h = Acquire();
    if (!h) return Status::Error(what + "cannot create a transfer");
    CURL* c = h.get();
    curl_easy_reset(c);
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& [name, value] : request.headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // S3 keys are literal: "a/./b" and "a/../b" name their own objects, and
    // the path sent must be the one signed.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, OnSocketCreated);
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
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, c);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, transfer);
    SetProxy(c, via_proxy);
    const CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    Release(std::move(h));
    if (rc == CURLE_OK) return Status();
    std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // A verification that fails for a root bundle named by the environment
    // says so: that bundle is the first suspect.
    if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
        rc == CURLE_SSL_CONNECT_ERROR) {
      cause += TrustedRootsSource();
    }
    return Status::Error(what + cause);
  }

  void SetProxy(CURL* c, bool via_proxy) {
    // An empty proxy also stops libcurl from reading the environment itself.
    if (!via_proxy) {
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      return;
    }
    const std::string address = proxy_.scheme + "://" + proxy_.host;
    curl_easy_setopt(c, CURLOPT_PROXY, address.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPORT, static_cast<long>(proxy_.port));
    curl_easy_setopt(c, CURLOPT_NOPROXY, proxy_.no_proxy.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (proxy_.has_user) {
      curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy_.user.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy_.password.c_str());
    }
  }

  std::once_flag proxy_once_;
  ProxySetting proxy_;
  std::mutex mu_;
  std::vector<Handle> idle_;
};

}  // namespace

HttpTransport* DefaultHttpTransport() {
  static CurlTransport* transport = new CurlTransport();
  return transport;
}
