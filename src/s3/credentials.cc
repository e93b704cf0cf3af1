/*
 * Finds AWS credentials by trying the environment, the shared file and the instance-metadata
 * service in that order, and caches the first complete pair. Get runs the chain under the mutex; a
 * later Get returns the cached copy without reading any source. The metadata step is a chain of
 * its own: a PUT yields a token, a GET with that token yields the role name, and a second GET
 * yields the role's JSON document, from which JsonStringMember takes the three values. A source
 * that fails or gives half a pair just passes the turn to the next.
 */
#include "s3/credentials.h"

#include "base/text.h"
#include "base/utf8.h"
#include "config/ini.h"

namespace {

constexpr char kDefaultMetadataEndpoint[] = "http://169.254.169.254";
// The metadata service is a link-local neighbour: it answers at once or not
// at all, so a run on a machine without it must not wait long.
constexpr long kMetadataTimeoutMs = 2000;

// The session token is not required, since long-term keys have none.
bool Complete(const AwsCredentials& c) {
  return !c.access_key_id.empty() && !c.secret_access_key.empty();
}

// A small GET or PUT against the metadata service; the body is kept whole
// (it is a few hundred bytes) up to a bound.
bool MetadataCall(HttpTransport* transport, const std::string& method, const std::string& url,
                  const HttpHeaders& headers, std::string* body) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = headers;
  // A link-local address is reachable only from this host, so a proxy could not pass the request
  // on to the right service.
  request.use_proxy = false;
  request.total_timeout_ms = kMetadataTimeoutMs;
  request.connect_timeout_ms = kMetadataTimeoutMs;
  HttpResponse response;
  body->clear();
  const TryOutcome sent = transport->Send(request, &response, [body](std::string_view data) {
    // Checked before appending, so the body never grows past 64 KiB; returning false refuses the
    // piece that would cross the bound.
    if (body->size() + data.size() > 64 * 1024) return false;
    body->append(data);
    return true;
  });
  // Any status other than 200 counts as failure, so the text of an error page is never taken for a
  // token or a role name.
  return sent.ok() && response.status == 200;
}

}  // namespace

Status CredentialChain::Get(AwsCredentials* credentials) {
  // Held through the whole lookup, network calls included: threads that arrive during the first
  // lookup wait and then find the cache filled, instead of each asking the sources.
  std::lock_guard<std::mutex> lock(mu_);
  if (!cached_) {
    // The sources share one object, and a failed one may leave values in it. That does no harm
    // because a source that returns true has set all three fields itself, so a session token from
    // the environment cannot end up beside keys from the file.
    AwsCredentials c;
    if (FromEnvironment(&c) || FromSharedFile(&c) || FromInstanceMetadata(&c)) cached_ = c;
  }
  // A failure is not cached, so the next Get tries every source again.
  if (!cached_) return Status::Error("NoCredentialProviders: no valid providers in chain");
  *credentials = *cached_;
  return Status();
}

bool CredentialChain::FromEnvironment(AwsCredentials* c) {
  const EnvReader& env = sources_.env;
  c->access_key_id = env("AWS_ACCESS_KEY_ID");
  // The older names are consulted one by one, and only when the main name is unset or empty.
  if (c->access_key_id.empty()) c->access_key_id = env("AWS_ACCESS_KEY");
  c->secret_access_key = env("AWS_SECRET_ACCESS_KEY");
  if (c->secret_access_key.empty()) c->secret_access_key = env("AWS_SECRET_KEY");
  c->session_token = env("AWS_SESSION_TOKEN");
  return Complete(*c);
}

bool CredentialChain::FromSharedFile(AwsCredentials* c) {
  const EnvReader& env = sources_.env;
  std::string path = env("AWS_SHARED_CREDENTIALS_FILE");
  if (path.empty()) {
    std::string home = env("HOME");
    // HOME is tried first, then USERPROFILE, which Windows sets. With neither there is no path to
    // build, and the chain moves on.
    if (home.empty()) home = env("USERPROFILE");
    if (home.empty()) return false;
    path = home + "/.aws/credentials";
  }
  std::string profile = env("AWS_PROFILE");
  if (profile.empty()) profile = "default";
  ConfigDocument doc;
  if (!ParseConfig(*sources_.fs, path, &doc).ok()) return false;
  const ConfigSection* section = FindSection(doc, profile);
  if (section == nullptr) return false;
  // A missing key reads as "": for the two key members this makes Complete fail, while a missing
  // session token is accepted.
  auto raw = [section](const char* key) {
    auto it = section->values.find(key);
    return it == section->values.end() ? std::string() : it->second;
  };
  c->access_key_id = raw("aws_access_key_id");
  c->secret_access_key = raw("aws_secret_access_key");
  c->session_token = raw("aws_session_token");
  return Complete(*c);
}

bool CredentialChain::FromInstanceMetadata(AwsCredentials* c) {
  const EnvReader& env = sources_.env;
  // Checked before any request, so a machine with the service disabled does not pay the timeout.
  if (EqualsIgnoringAsciiCase(env("AWS_EC2_METADATA_DISABLED"), "true")) return false;
  std::string base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) base = kDefaultMetadataEndpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string token, role, document;
  if (!MetadataCall(sources_.transport, "PUT", base + "/latest/api/token",
                    {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}, &token)) {
    return false;
  }
  const HttpHeaders auth = {{"X-aws-ec2-metadata-token", token}};
  const std::string roles = base + "/latest/meta-data/iam/security-credentials/";
  if (!MetadataCall(sources_.transport, "GET", roles, auth, &role)) return false;
  // Only the first line is used, as the answer may end in a newline: "role-1\n" becomes "role-1".
  role = std::string(TrimSpace(role.substr(0, role.find('\n'))));
  // The role is appended to the URL as one path segment, so an empty name or one holding a slash
  // is refused.
  if (role.empty() || role.find('/') != std::string::npos) return false;
  if (!MetadataCall(sources_.transport, "GET", roles + role, auth, &document)) return false;
  // Unlike in the other sources the token must be present here, because role credentials are
  // temporary and do not work without it.
  return JsonStringMember(document, "AccessKeyId", &c->access_key_id) &&
         JsonStringMember(document, "SecretAccessKey", &c->secret_access_key) &&
         JsonStringMember(document, "Token", &c->session_token) && Complete(*c);
}

// Finds the quoted name, then expects a colon and an opening quote with optional white space
// around the colon, and copies up to the closing quote. On failure *value may be untouched, empty
// or partly filled, so use it only after true.
bool JsonStringMember(const std::string& json, const std::string& name, std::string* value) {
  // Enough of JSON for the metadata service's flat credential document:
  // members whose values are strings, numbers or literals.
  const std::string needle = "\"" + name + "\"";
  size_t at = json.find(needle);
  if (at == std::string::npos) return false;
  at = json.find_first_not_of(" \t\r\n", at + needle.size());
  if (at == std::string::npos || json[at] != ':') return false;
  at = json.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string::npos || json[at] != '"') return false;
  value->clear();
  for (size_t i = at + 1; i < json.size(); ++i) {
    const char ch = json[i];
    if (ch == '"') return true;
    if (ch == '\\') {
      // The escaped character is consumed here, so an escaped quote does not end the string: IS\/x
      // is read as IS/x.
      if (++i >= json.size()) return false;
      const char e = json[i];
      if (e != '"' && e != '\\' && e != '/') return false;  // credentials hold no other escapes
      *value += e;
      continue;
    }
    *value += ch;
  }
  return false;
}
