// The standard AWS credential lookup: environment, shared credentials file,
// then the host's role credentials from the instance-metadata service.
#ifndef LAUNCHER_S3_CREDENTIALS_H_
#define LAUNCHER_S3_CREDENTIALS_H_

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/status.h"
#include "net/http_transport.h"
#include "platform/file_system.h"
#include "s3/sigv4.h"

// Reads an environment variable; "" when it is not set.
using EnvReader = std::function<std::string(const std::string& name)>;

// What a lookup reads. Pointers are borrowed.
struct CredentialSources {
  EnvReader env;
  FileSystem* fs;
  HttpTransport* transport;  // for the instance-metadata service
};

// Looks credentials up on first use and keeps them until Invalidate. Safe to
// use from several threads; each S3 client owns one.
class CredentialChain {
 public:
  explicit CredentialChain(CredentialSources sources) : sources_(std::move(sources)) {}

  // The credentials of the first source that gives both an access key id and
  // a secret key. Fails with "NoCredentialProviders: ..." when none does.
  Status Get(AwsCredentials* credentials);

  // Forgets the credentials so that the next Get looks them up again.
  void Invalidate() {
    std::lock_guard<std::mutex> lock(mu_);
    cached_.reset();
  }

 private:
  bool FromEnvironment(AwsCredentials* c);
  bool FromSharedFile(AwsCredentials* c);
  bool FromInstanceMetadata(AwsCredentials* c);

  CredentialSources sources_;
  std::mutex mu_;
  std::optional<AwsCredentials> cached_;
};

// The value of the string member `name` of the flat JSON object `json`;
// false when it is missing or the text is not such an object.
bool JsonStringMember(const std::string& json, const std::string& name, std::string* value);

#endif  // LAUNCHER_S3_CREDENTIALS_H_
