// The HTTP layer: one request at a time per call, safe to call from several
// threads at once, shared by every S3 client of the process.
#ifndef LAUNCHER_NET_HTTP_TRANSPORT_H_
#define LAUNCHER_NET_HTTP_TRANSPORT_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD or PUT (PUT is sent with an empty body)
  std::string url;
  HttpHeaders headers;
  bool use_proxy = true;      // false: always connect directly
  long total_timeout_ms = 0;  // 0: no limit on the request as a whole
  long connect_timeout_ms = 30000;
  long handshake_timeout_ms = 10000;  // from the TCP connection to the end of the TLS handshake
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // the status line after the protocol version: "404 Not Found"
  HttpHeaders headers;      // in the order received

  // The first header named `name` (case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
};

// Receives the body as it arrives; returning false aborts the transfer.
using BodySink = std::function<bool(std::string_view data)>;

// How a request ended, as the transport saw it.
struct TryOutcome {
  enum Kind {
    kAnswered,    // an answer came whole, of any status
    kFailed,      // it could not be sent, or its answer broke before the body began
    kBodyBroken,  // the answer broke after some of its body reached the receiver
    kAborted,     // the receiver of the body stopped the transfer
  };
  Kind kind = kAnswered;
  Status error;  // a failure's text: the method, the URL and the cause

  bool ok() const { return kind == kAnswered; }
  // The outcome of a try that ended with `sent`, after the body began or
  // not, stopped by its receiver or not.
  static TryOutcome Of(Status sent, bool body_started, bool aborted) {
    if (aborted) return {kAborted, sent.ok() ? Status::Error("aborted") : sent};
    if (sent.ok()) return {};
    return {body_started ? kBodyBroken : kFailed, std::move(sent)};
  }
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // Sends `request`. The response's status and headers are complete before
  // `on_body` first runs; returning false from it stops the transfer.
  virtual TryOutcome Send(const HttpRequest& request, HttpResponse* response,
                          const BodySink& on_body) = 0;
};

// The process's transport: HTTPS verified against the system's trusted roots,
// the proxy taken from the environment at the first request. Never null.
HttpTransport* DefaultHttpTransport();

#endif  // LAUNCHER_NET_HTTP_TRANSPORT_H_
