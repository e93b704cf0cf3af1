#include "s3/s3_client.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "platform/process.h"
#include "s3/retry.h"
#include "s3/sigv4.h"
#include "s3/xml.h"

namespace {

// Error documents are small; a longer error body is not read further.
constexpr size_t kMaxErrorBody = 1 << 20;

bool IsVirtualHostable(const std::string& bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : bucket) {
    if (!alnum(c) && c != '-') return false;
  }
  return alnum(bucket.front()) && alnum(bucket.back());
}

std::string RequestId(const HttpResponse& response) {
  std::optional<std::string> id = response.Header("X-Amzn-Requestid");
  if (!id || id->empty()) id = response.Header("X-Amz-Request-Id");
  return id.value_or("");
}

void ReadErrorAnswer(const HttpResponse& response, const std::string& body, S3Failure* f) {
  f->kind = S3Failure::kService;
  f->status = response.status;
  // What the server wrote is printed inside one line: quoted, and cut.
  f->status_text = QuoteOutside(response.status_text);
  f->request_id = QuoteOutside(RequestId(response));
  f->body_empty = body.empty();
  ErrorDocument doc;
  f->body_decoded = !body.empty() && DecodeErrorDocument(body, &doc);
  f->code = QuoteOutside(doc.code);
  f->message = QuoteOutside(doc.message);
  f->server_time = doc.server_time;
}

}  // namespace

S3Address AddressFor(const std::string& bucket, const std::string& key) {
  const std::string key_path = key.empty() ? "" : UriEncode(key, "/");
  if (IsVirtualHostable(bucket)) return {bucket + "." + kS3Endpoint, "/" + key_path};
  return {kS3Endpoint, "/" + UriEncode(bucket) + (key.empty() ? "" : "/" + key_path)};
}

std::string S3ErrorText(const S3Failure& f) {
  const std::string second_line =
      "\n\tstatus code: " + std::to_string(f.status) + ", request id: " + f.request_id;
  switch (f.kind) {
    case S3Failure::kNoCredentials:
    case S3Failure::kBody:
    case S3Failure::kAborted:
      return f.detail;
    case S3Failure::kTransport:
      return "RequestError: send request failed\ncaused by: " + QuoteOutside(f.detail);
    case S3Failure::kService:
      break;
  }
  if (f.status == 301) {
    return std::string("BucketRegionError: incorrect region, the bucket is not in '") + kS3Region +
           "' region" + second_line;
  }
  if (f.body_empty) {
    std::string squeezed;
    for (char c : f.status_text) {
      if (c != ' ') squeezed += c;
    }
    return squeezed + ": " + f.status_text + second_line;
  }
  if (!f.body_decoded) return "SerializationError: failed to decode S3 XML error response";
  return f.code + ": " + f.message + second_line;
}

std::string S3FailureCause(const S3Failure& f) {
  if (f.kind != S3Failure::kService)
    return f.detail.empty() ? "the transfer was stopped" : QuoteOutside(f.detail);
  std::string cause = "GET " + f.url + ": " + std::to_string(f.status);
  if (f.body_decoded && !f.code.empty()) {
    cause += " " + f.code + ": " + f.message;
  } else {
    const size_t blank = f.status_text.find(' ');
    if (blank != std::string::npos) cause += f.status_text.substr(blank);
    if (!f.body_empty) cause += " (the error answer is not an S3 error document)";
  }
  if (!f.request_id.empty()) cause += " (request id " + f.request_id + ")";
  return cause;
}

S3Client::S3Client(const S3Services& services)
    : services_(services),
      credentials_(CredentialSources{services.env, services.fs, services.transport}) {}

bool S3Client::Get(const std::string& bucket, const std::string& key, const std::string& query,
                   const HttpHeaders& headers, HttpResponse* response, const BodySink& on_body,
                   S3Failure* failure) {
  return Send("GET", bucket, key, query, headers, response, on_body, failure);
}

bool S3Client::Head(const std::string& bucket, const std::string& key, const HttpHeaders& headers,
                    HttpResponse* response, S3Failure* failure) {
  return Send(
      "HEAD", bucket, key, "", headers, response, [](std::string_view) { return true; }, failure);
}

bool S3Client::Send(const std::string& method, const std::string& bucket, const std::string& key,
                    const std::string& query, const HttpHeaders& headers, HttpResponse* response,
                    const BodySink& on_body, S3Failure* failure) {
  const S3Address address = AddressFor(bucket, key);
  HttpRequest request;
  request.method = method;
  request.url = "https://" + address.host + address.path + (query.empty() ? "" : "?" + query);
  bool clock_corrected = false;
  for (int attempt = 0;; ++attempt) {
    AwsCredentials credentials;
    const Status found = credentials_.Get(&credentials);
    if (!found.ok()) {
      *failure = S3Failure{S3Failure::kNoCredentials, found.message()};
      return false;
    }
    // Each attempt is signed afresh, so a retry never carries a stale date.
    request.headers = SignRequest({method, address.host, address.path, query, headers}, credentials,
                                  AmzDate(services_.clock->Now()), kS3Region);
    std::string error_body;
    const BodySink sink = [&](std::string_view data) {
      if (response->status >= 200 && response->status < 300) return on_body(data);
      if (error_body.size() < kMaxErrorBody) error_body.append(data);
      return true;
    };
    bool body_started = false, aborted = false;
    const Status sent = services_.transport->Send(request, response, sink, &body_started, &aborted);
    const bool success = response->status >= 200 && response->status < 300;
    AttemptOutcome outcome;
    if (aborted) {
      *failure = S3Failure{S3Failure::kAborted};
      return false;
    }
    if (!sent.ok() && success && body_started) {
      *failure = S3Failure{S3Failure::kBody, sent.message()};
      return false;
    }
    if (!sent.ok()) {
      *failure = S3Failure{S3Failure::kTransport, sent.message()};
      outcome.transport_failed = true;
    } else if (success) {
      return true;
    } else {
      ReadErrorAnswer(*response, error_body, failure);
      failure->url = "https://" + address.host + address.path;
      const std::optional<int64_t> offset =
          SkewOffset(*response, failure->code, failure->server_time, services_.clock->LocalNow());
      if (offset && !clock_corrected) {
        clock_corrected = true;
        services_.clock->set_offset(*offset);
        --attempt;
        continue;
      }
      outcome.status = response->status;
      outcome.code = failure->code;
    }
    const RetryDecision decision = ClassifyAttempt(outcome);
    if (decision == RetryDecision::kStop || attempt + 1 >= kMaxAttempts) return false;
    if (decision == RetryDecision::kRetryWithNewCredentials) credentials_.Invalidate();
    services_.sleep(BackoffMs(attempt, RandomJitter()));
  }
}

const S3Services& DefaultS3Services() {
  static ServiceClock clock([] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  });
  static const S3Services services{
      DefaultHttpTransport(),
      [](const std::string& name) {
        std::string value;
        Process::Default()->GetEnv(name, &value);
        return value;
      },
      FileSystem::Default(),
      [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }, &clock};
  return services;
}
