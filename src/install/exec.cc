#include "install/exec.h"

#include "install/program_rules.h"
#include "platform/path_style.h"

void Exec(Process& process, const std::string& scmd) {
  std::vector<std::string> pieces = SplitCommand(scmd);
  const std::string name = pieces.front();
  pieces.erase(pieces.begin());
  RunProgram(process, name, pieces);
}

void RunProgram(Process& process, const std::string& name, const std::vector<std::string>& args) {
  std::string path_var;
  std::string pathext_var;
  process.GetEnv("PATH", &path_var);
  if (kNativePathStyle == PathStyle::kWindows) process.GetEnv("PATHEXT", &pathext_var);
  for (const std::string& candidate :
       ProgramCandidates(name, path_var, pathext_var, kNativePathStyle)) {
    if (!process.IsProgramFile(candidate)) continue;
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    process.RunAndWait(candidate, argv);
    return;
  }
}
