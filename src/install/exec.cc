/*
 * Turns a command line, or a name with arguments, into a running program. Exec splits the line and
 * hands it to RunProgram, which walks the candidate paths in order, starts the first that can run
 * and waits for it.
 */
#include "install/exec.h"

#include "base/path_style.h"
#include "platform/program_rules.h"

Status Exec(Process& process, const std::string& scmd) {
  std::vector<std::string> pieces = SplitCommand(scmd);
  const std::string name = pieces.front();
  if (name.empty()) return Status();
  pieces.erase(pieces.begin());
  return RunProgram(process, name, pieces);
}

Status RunProgram(Process& process, const std::string& name, const std::vector<std::string>& args,
                  int* exit_status) {
  std::string path_var;
  std::string pathext_var;
  process.GetEnv("PATH", &path_var);
  if (kNativePathStyle == PathStyle::kWindows) process.GetEnv("PATHEXT", &pathext_var);
  std::string not_executable;
  for (const std::string& candidate :
       ProgramCandidates(name, path_var, pathext_var, kNativePathStyle)) {
    if (!process.IsProgramFile(candidate)) {
      // The first such file is kept for the message; a later candidate may still run.
      if (not_executable.empty() && process.IsFile(candidate)) not_executable = candidate;
      continue;
    }
    // The program sees the name as it was asked for, not the path where it was found.
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = 0;
    const Status started = process.RunAndWait(candidate, argv, &status);
    // A candidate that fails to start ends the search; later ones are not tried.
    if (!started.ok()) return Status::Error(candidate + ": " + started.message());
    if (exit_status != nullptr) *exit_status = status;
    return Status();
  }
  if (!not_executable.empty()) return Status::Error(not_executable + ": not executable");
  return Status::Error(name + ": not found");
}
