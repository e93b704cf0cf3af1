// libFuzzer target: any sequence of answers to a download's part requests
// (status, Content-Range, ETag, body length) must end in a transfer that
// fails or that wrote a file of exactly the length it reports, without a
// crash or a hang.
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "transfer/download.h"

namespace {

struct Scripted {
  int status = 206;
  std::string range, etag;
  size_t body = 0;
};

// Answers requests from the script in order, from several threads; when it
// is used up every request fails like a refused connection.
class FuzzTransport : public ServingTransport {
 public:
  explicit FuzzTransport(std::vector<Scripted> script) : script_(std::move(script)) {}

  Status Serve(const HttpRequest&, HttpResponse* response, const BodySink& on_body,
               bool* body_started, bool* aborted) override {
    Scripted a;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (next_ >= script_.size()) return Status::Error("connection refused");
      a = script_[next_++];
    }
    *response = HttpResponse();
    response->status = a.status;
    response->status_text = std::to_string(a.status) + " X";
    if (!a.range.empty()) response->headers.emplace_back("Content-Range", a.range);
    if (!a.etag.empty()) response->headers.emplace_back("ETag", a.etag);
    response->headers.emplace_back("Content-Length", std::to_string(a.body));
    const std::string chunk(64 * 1024, 'x');
    for (size_t sent = 0; sent < a.body;) {
      const size_t n = std::min(chunk.size(), a.body - sent);
      *body_started = true;
      if (!on_body(std::string_view(chunk).substr(0, n))) {
        *aborted = true;
        return Status::Error("aborted");
      }
      sent += n;
    }
    return Status();
  }

 private:
  std::mutex mu_;
  std::vector<Scripted> script_;
  size_t next_ = 0;
};

// One answer per line: "<status>|<Content-Range>|<ETag>|<body length>".
std::vector<Scripted> Parse(const std::string& text) {
  std::vector<Scripted> script;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line) && script.size() < 8;) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '|');) f.push_back(x);
    f.resize(4);
    Scripted a;
    a.status = std::atoi(f[0].c_str());
    a.range = f[1];
    a.etag = f[2];
    a.body = static_cast<size_t>(std::strtoull(f[3].c_str(), nullptr, 10) % (6u << 20));
    script.push_back(a);
  }
  return script;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeS3 s3;
  s3.env["AWS_ACCESS_KEY_ID"] = "AKID";
  s3.env["AWS_SECRET_ACCESS_KEY"] = "SECRET";
  FuzzTransport transport(Parse(std::string(reinterpret_cast<const char*>(data), size)));
  s3.services.transport = &transport;
  std::ostringstream out;
  bool fetched = false;
  Download(DownloadServices{&s3.services, &s3.fs, &out, PathStyle::kPosix}, "bucket",
           TargetFor("obj", "obj", PathStyle::kPosix), std::nullopt, &fetched);
  if (fetched) {
    const std::string want =
        "Downloaded file obj " + std::to_string(s3.fs.files["obj"].size()) + " bytes\n";
    if (out.str() != want) std::abort();
  }
  return 0;
}
