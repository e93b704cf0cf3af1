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
