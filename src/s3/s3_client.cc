/*
 * Signs S3 requests, sends them, tries them again and words their failures. Get and Head both go
 * through Send, whose loop looks up credentials, signs for the current target, sends, and reduces
 * the outcome to TryFacts, from which DecideNextTry picks the next step. The clock and the
 * location in S3Services are shared, so a corrected offset or a learned region also reaches other
 * clients that use the same services.
 */
#include "s3/s3_client.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "net/retry.h"
#include "platform/process.h"
#include "s3/sigv4.h"
#include "s3/xml.h"

namespace {

// Error documents are small; a longer error body is not read further.
constexpr size_t kMaxErrorBody = 1 << 20;

// The second header is the fallback when the first is absent or empty; with neither, the id is "".
std::string RequestId(const HttpResponse& response) {
  std::optional<std::string> id = response.Header("X-Amzn-Requestid");
  if (!id || id->empty()) id = response.Header("X-Amz-Request-Id");
  return id.value_or("");
}

// Fills `*f` from an error answer; `*hint` gets what it tells of the
// bucket's region.
void ReadErrorAnswer(const HttpResponse& response, const std::string& body, S3Failure* f,
                     RegionAnswer* hint) {
  f->kind = S3Failure::kService;
  f->status = response.status;
  // What the server wrote is printed inside one line: quoted, and cut.
  f->status_text = QuoteOutside(response.status_text);
  f->request_id = QuoteOutside(RequestId(response));
  f->body_empty = body.empty();
  ErrorDocument doc;
  // An empty body is not decoded and leaves this false, so a reader has to look at body_empty
  // first to tell "no document" from "not a document".
  f->body_decoded = !body.empty() && DecodeErrorDocument(body, &doc);
  f->code = QuoteOutside(doc.code);
  f->message = QuoteOutside(doc.message);
  // Kept as sent, not quoted, because SkewOffset works from it. The hint below takes the
  // document's code and region unquoted too, as DecideRegion works from them.
  f->server_time = doc.server_time;
  *hint = RegionAnswer{response.status, response.Header("x-amz-bucket-region").value_or(""),
                       doc.code, doc.region, doc.endpoint};
}

}  // namespace

// Only kService gets past the switch, and the order of the checks after it counts: a 301 is worded
// as a region error whatever its body holds, and an empty body is handled before an undecodable
// one.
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
    return "BucketRegionError: incorrect region, the bucket is not in '" + f.region + "' region" +
           second_line;
  }
  // Without a document the status text serves as both code and message: "404 Not Found" becomes
  // "404NotFound: 404 Not Found".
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
  // Send leaves `detail` empty when the sink stops a transfer, hence the fixed words.
  if (f.kind != S3Failure::kService)
    return f.detail.empty() ? "the transfer was stopped" : QuoteOutside(f.detail);
  std::string cause = "GET " + f.url + ": " + std::to_string(f.status);
  if (f.body_decoded && !f.code.empty()) {
    cause += " " + f.code + ": " + f.message;
  } else {
    // The status text starts with the number already written, so only the part from its first
    // blank is added: "404 Not Found" adds " Not Found".
    const size_t blank = f.status_text.find(' ');
    if (blank != std::string::npos) cause += f.status_text.substr(blank);
    if (!f.body_empty) cause += " (the error answer is not an S3 error document)";
  }
  if (!f.request_id.empty()) cause += " (request id " + f.request_id + ")";
  return cause;
}

// `services_` is a reference, so the S3Services object itself must outlive the client, not only
// what it points to.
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

// Host and path come from the same S3Address as the URL, so the signature covers what is really
// sent. The time is read on each call, which lets a corrected clock take effect on the next
// attempt.
HeaderList S3Client::Sign(const std::string& method, const S3Address& address,
                          const std::string& query, const HttpHeaders& headers,
                          const S3Target& target, const AwsCredentials& credentials) {
  return SignRequest({method, address.host, address.path, query, headers}, credentials,
                     AmzDate(services_.clock->Now()), target.region);
}

// One HEAD outside Send's loop, so it is neither retried nor redirected to another region. The
// outcome is not looked at, because a refusal such as a 301 can carry the region header too. A
// missing or malformed region gives "", which FollowRegion takes as no answer.
std::string S3Client::AskBucketRegion(const std::string& bucket, const S3Target& target) {
  AwsCredentials credentials;
  if (!credentials_.Get(&credentials).ok()) return "";
  const S3Address address = AddressFor(bucket, "", target);
  HttpRequest request;
  request.method = "HEAD";
  request.url = UrlOf(address);
  request.headers = Sign("HEAD", address, "", {}, target, credentials);
  HttpResponse response;
  services_.transport->Send(request, &response, [](std::string_view) { return true; });
  const std::string region = response.Header("x-amz-bucket-region").value_or("");
  return IsRegionName(region) ? region : "";
}

std::optional<S3Target> S3Client::FollowRegion(const std::string& bucket, const S3Target& target,
                                               const RegionAnswer& answer) {
  RegionDecision decision = DecideRegion(answer, target.region);
  if (decision.kind == RegionDecision::kAskBucket) {
    decision.region = AskBucketRegion(bucket, target);
    // Signing again for the same region would only repeat the request that was just refused.
    if (decision.region.empty() || decision.region == target.region) return std::nullopt;
  } else if (decision.kind == RegionDecision::kNone) {
    return std::nullopt;
  }
  // Stores the region for later requests as well; the returned target serves the one in progress.
  return services_.location->Learn(decision.region);
}

bool S3Client::Send(const std::string& method, const std::string& bucket, const std::string& key,
                    const std::string& query, const HttpHeaders& headers, HttpResponse* response,
                    const BodySink& on_body, S3Failure* failure) {
  // Read once, so another client's Learn does not move this request between attempts.
  S3Target target = services_.location->Current();
  // Tell DecideNextTry which of the two immediate retries has been used. Both leave the attempt
  // count as it was, so the count alone could not bound them.
  bool clock_corrected = false, region_followed = false;
  for (int attempt = 0;; ++attempt) {
    AwsCredentials credentials;
    const Status found = credentials_.Get(&credentials);
    if (!found.ok()) {
      *failure = S3Failure{S3Failure::kNoCredentials, found.message()};
      return false;
    }
    const S3Address address = AddressFor(bucket, key, target);
    HttpRequest request;
    request.method = method;
    request.url = UrlOf(address) + (query.empty() ? "" : "?" + query);
    // Each attempt is signed afresh, so a retry never carries a stale date.
    request.headers = Sign(method, address, query, headers, target, credentials);
    std::string error_body;
    // Routes the body by status, which the transport must therefore have filled in before the
    // first call. Past the limit, data of an error body is dropped but still accepted: refusing it
    // would end the transfer as kAborted and hide the service's answer.
    const BodySink sink = [&](std::string_view data) {
      if (response->status >= 200 && response->status < 300) return on_body(data);
      if (error_body.size() < kMaxErrorBody) error_body.append(data);
      return true;
    };
    const TryOutcome sent = services_.transport->Send(request, response, sink);
    const bool success = response->status >= 200 && response->status < 300;
    TryFacts facts;
    facts.attempt = attempt;
    facts.clock_corrected = clock_corrected;
    facts.region_followed = region_followed;
    std::optional<int64_t> offset;
    RegionAnswer hint;
    // The caller's own sink stopped the transfer, so there is no retry. FetchPage tells its
    // refusal of a page from other failures by this kind.
    if (sent.kind == TryOutcome::kAborted) {
      *failure = S3Failure{S3Failure::kAborted};
      return false;
    }
    // Part of the body may already have gone to `on_body`; another attempt would hand over the
    // same bytes again.
    if (sent.kind == TryOutcome::kBodyBroken && success) {
      *failure = S3Failure{S3Failure::kBody, sent.error.message()};
      return false;
    }
    if (!sent.ok()) {
      *failure = S3Failure{S3Failure::kTransport, sent.error.message()};
      facts.kind = TryFacts::kTransportFailed;
    } else if (success) {
      return true;
    } else {
      ReadErrorAnswer(*response, error_body, failure, &hint);
      failure->url = UrlOf(address);
      failure->region = target.region;
      offset =
          SkewOffset(*response, failure->code, failure->server_time, services_.clock->LocalNow());
      facts.status = response->status;
      facts.code = failure->code;
      facts.clock_told = offset.has_value();
      // kAskBucket counts as told although the region is not known yet, which is why FollowRegion
      // can still come back with nothing.
      facts.region_told = DecideRegion(hint, target.region).kind != RegionDecision::kNone;
    }
    NextTry next = DecideNextTry(facts);
    std::optional<S3Target> there;
    if (next == NextTry::kFollowRegion) {
      there = FollowRegion(bucket, target, hint);
      if (!there) {
        // With the fact withdrawn, the answer is judged again like any other. The switch relies on
        // kFollowRegion not being chosen now, since `there` is empty.
        facts.region_told = false;  // nowhere to go after all
        next = DecideNextTry(facts);
      }
    }
    switch (next) {
      case NextTry::kCorrectClock:
        clock_corrected = true;
        // `offset` has a value only when clock_told was set, so this case must not be chosen
        // otherwise.
        services_.clock->set_offset(*offset);
        --attempt;  // at once, outside the count
        continue;
      case NextTry::kFollowRegion:
        region_followed = true;
        target = *there;
        // Cancels the loop's increment: a region followed on attempt 0 leaves the next try at 0,
        // so a later pause still begins with BackoffMs(0, r).
        --attempt;
        continue;
      case NextTry::kNewCredentialsAfterPause:
        // Makes the lookup at the top of the loop start over, instead of signing again with the
        // credentials just refused.
        credentials_.Invalidate();
        services_.sleep(BackoffMs(attempt, RandomJitter()));
        continue;
      case NextTry::kAfterPause:
        services_.sleep(BackoffMs(attempt, RandomJitter()));
        continue;
      default:
        // `*failure` already describes the last attempt.
        return false;
    }
  }
}

// The statics are built once, on the first call, so callers share one clock and one location. Both
// are declared before `services`, which holds their addresses and is destroyed first.
const S3Services& DefaultS3Services() {
  static ServiceClock clock([] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  });
  static S3Location location;
  static const S3Services services{
      DefaultHttpTransport(),
      [](const std::string& name) {
        std::string value;
        Process::Default()->GetEnv(name, &value);
        return value;
      },
      FileSystem::Default(),
      [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
      &clock,
      &location};
  return services;
}
