// S3 requests as the launcher makes them: GET and HEAD only, sent where the
// run's S3Location says and signed for its region with Signature Version 4,
// retried by the policy of net/retry.h.
#ifndef LAUNCHER_S3_S3_CLIENT_H_
#define LAUNCHER_S3_S3_CLIENT_H_

#include <functional>
#include <optional>
#include <string>

#include "net/http_transport.h"
#include "s3/bucket_region.h"
#include "s3/credentials.h"
#include "s3/endpoint.h"
#include "s3/service_clock.h"
#include "s3/sigv4.h"

// What S3 clients use. Pointers and functions are borrowed and must outlive
// the clients.
struct S3Services {
  HttpTransport* transport;
  EnvReader env;
  FileSystem* fs;
  std::function<void(int ms)> sleep;  // waits between attempts
  ServiceClock* clock;                // signing time, shared by every client of the run
  S3Location* location;               // where requests go, shared likewise
};

// Why a request failed, with enough of the answer to write its error text.
struct S3Failure {
  enum Kind {
    kNoCredentials,  // no credentials in any source; nothing was sent
    kTransport,      // no answer after the retries; `detail` is the HTTP layer's text
    kService,        // an error answer (status 300 or higher)
    kBody,           // a 2xx body broke off; `detail` is the HTTP layer's text
    kAborted,        // the body sink refused data
  };
  Kind kind = kTransport;
  std::string detail;
  int status = 0;
  std::string status_text;
  std::string request_id;
  bool body_empty = false;
  bool body_decoded = false;
  std::string code, message, server_time;
  std::string url;                 // of an error answer's request, without its query
  std::string region = kS3Region;  // the region the request was signed for
};

// The text after "Failed to download file " for a failure.
std::string S3ErrorText(const S3Failure& failure);

// The cause of a failure in one line, for the diagnostic line after a panic:
// the HTTP layer's text, or the request and the service's status, code and
// message. Holds no secret (the request's headers are not shown).
std::string S3FailureCause(const S3Failure& failure);

class S3Client {
 public:
  explicit S3Client(const S3Services& services);

  // GET on `bucket`/`key` with the canonical `query` (may be empty) and the
  // extra `headers`. A 2xx answer's body goes to `on_body`; `*response` then
  // holds its status and headers. Returns false with `*failure` otherwise.
  // An answer that refuses the request for this machine's clock sets the
  // run's clock offset from the service's time and is tried once more at
  // once, outside the retry count. So is an answer that tells the bucket's
  // region (bucket_region.h): the request is signed again for that region
  // and sent to its endpoint, and every later request of the run goes there;
  // a request follows at most one such answer.
  bool Get(const std::string& bucket, const std::string& key, const std::string& query,
           const HttpHeaders& headers, HttpResponse* response, const BodySink& on_body,
           S3Failure* failure);

  // Where the client's requests go now.
  S3Target target() const { return services_.location->Current(); }

  // HEAD on `bucket`/`key`, as Get without a body.
  bool Head(const std::string& bucket, const std::string& key, const HttpHeaders& headers,
            HttpResponse* response, S3Failure* failure);

 private:
  bool Send(const std::string& method, const std::string& bucket, const std::string& key,
            const std::string& query, const HttpHeaders& headers, HttpResponse* response,
            const BodySink& on_body, S3Failure* failure);
  // Where an error answer says the bucket is: the target to try again with,
  // or nothing.
  std::optional<S3Target> FollowRegion(const std::string& bucket, const S3Target& target,
                                       const RegionAnswer& answer);
  // The x-amz-bucket-region of one HEAD of `bucket`, whatever its status.
  std::string AskBucketRegion(const std::string& bucket, const S3Target& target);
  HeaderList Sign(const std::string& method, const S3Address& address, const std::string& query,
                  const HttpHeaders& headers, const S3Target& target,
                  const AwsCredentials& credentials);

  const S3Services& services_;
  CredentialChain credentials_;
};

// The services of the running process: the shared HTTP layer, the process
// environment, the real file system, a real sleep and the system clock.
const S3Services& DefaultS3Services();

#endif  // LAUNCHER_S3_S3_CLIENT_H_
