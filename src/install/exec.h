// Starting the application (and the external unzip tool) and waiting for it.
#ifndef LAUNCHER_INSTALL_EXEC_H_
#define LAUNCHER_INSTALL_EXEC_H_

#include <string>
#include <vector>

#include "platform/process.h"

// Cuts `scmd` at every blank and runs its first piece with the others as
// arguments. Returns when the program has ended or could not be started;
// nothing is reported either way.
void Exec(Process& process, const std::string& scmd);

// Looks `name` up (ProgramCandidates, with PATH and PATHEXT of the process),
// starts the first candidate that is a program file with `args`, and waits
// for it. Returns whether a program started; `*exit_status` (may be null)
// then holds its exit status.
bool RunProgram(Process& process, const std::string& name, const std::vector<std::string>& args,
                int* exit_status = nullptr);

#endif  // LAUNCHER_INSTALL_EXEC_H_
