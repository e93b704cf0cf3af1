#include "testing/fakes.h"

Status FakeFileSystem::ReadFile(const std::string& path, std::string* contents) {
  auto it = files.find(path);
  if (it == files.end()) return Status::Error("open " + path + ": No such file or directory");
  *contents = it->second;
  return Status();
}

bool RecordingProcess::GetEnv(const std::string& name, std::string* value) {
  auto it = env.find(name);
  if (it == env.end()) return false;
  *value = it->second;
  return true;
}

bool RecordingProcess::SetEnv(const std::string& name, const std::string& value) {
  env[name] = value;
  return true;
}

bool RecordingProcess::ChangeDir(const std::string& path) {
  dirs_entered.push_back(path);
  return true;
}

bool RecordingProcess::IsProgramFile(const std::string& path) {
  return program_files.count(path) > 0;
}

bool RecordingProcess::RunAndWait(const std::string& program,
                                  const std::vector<std::string>& args) {
  runs.push_back({program, args});
  return true;
}

Status ScriptedTransport::Send(const HttpRequest& request, HttpResponse* response,
                               const BodySink& on_body, bool* body_started, bool* aborted) {
  requests.push_back(request);
  *response = HttpResponse();
  *body_started = *aborted = false;
  const std::string what = request.method + " \"" + request.url + "\": ";
  if (next_ >= script.size()) return Status::Error(what + "connection refused");
  const Answer& a = script[next_++];
  if (!a.transport_error.empty()) return Status::Error(what + a.transport_error);
  response->status = a.status;
  response->status_text =
      a.status_text.empty() ? std::to_string(a.status) + " Status" : a.status_text;
  response->headers = a.headers;
  const std::string_view body = std::string_view(a.body).substr(0, a.fail_after);
  // Deliver in small pieces so that streaming consumers see several calls.
  for (size_t at = 0; at < body.size(); at += 7) {
    *body_started = true;
    if (!on_body(body.substr(at, 7))) {
      *aborted = true;
      return Status::Error(what + "write aborted");
    }
  }
  if (a.fail_after != std::string::npos) return Status::Error(what + "connection reset");
  return Status();
}

FakeS3::FakeS3()
    : services{&transport,
               [this](const std::string& name) {
                 auto it = env.find(name);
                 return it == env.end() ? std::string() : it->second;
               },
               &fs, [this](int ms) { sleeps.push_back(ms); }} {}
