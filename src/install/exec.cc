#include "install/exec.h"

#include "base/path_style.h"
#include "platform/program_rules.h"

void Exec(Process& process, const std::string& scmd) {
  std::vector<std::string> pieces = SplitCommand(scmd);
  const std::string name = pieces.front();
  pieces.erase(pieces.begin());
  RunProgram(process, name, pieces);
}

bool RunProgram(Process& process, const std::string& name, const std::vector<std::string>& args,
                int* exit_status) {
  std::string path_var;
  std::string pathext_var;
  process.GetEnv("PATH", &path_var);
  if (kNativePathStyle == PathStyle::kWindows) process.GetEnv("PATHEXT", &pathext_var);
  for (const std::string& candidate :
       ProgramCandidates(name, path_var, pathext_var, kNativePathStyle)) {
    if (!process.IsProgramFile(candidate)) continue;
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = 0;
    const bool started = process.RunAndWait(candidate, argv, &status);
    if (exit_status != nullptr) *exit_status = status;
    return started;
  }
  return false;
}
