// Starting the application (and the external unzip tool) and waiting for it.
#ifndef LAUNCHER_INSTALL_EXEC_H_
#define LAUNCHER_INSTALL_EXEC_H_

#include <string>
#include <vector>

#include "base/status.h"
#include "platform/process.h"

// Cuts `scmd` at every blank and runs its first piece with the others as
// arguments. Returns when the program has ended (its exit status is not
// reported), or fails saying why it could not be started. An empty first
// piece names no program: nothing is started and nothing is wrong.
Status Exec(Process& process, const std::string& scmd);

// Looks `name` up (ProgramCandidates, with PATH and PATHEXT of the process),
// starts the first candidate that is a program file with `args`, and waits
// for it; `*exit_status` (may be null) then holds its exit status. Fails when
// nothing started: "<name>: not found", "<path>: not executable" (a file of
// that name that may not be run), or "<path>: <the system's reason>".
Status RunProgram(Process& process, const std::string& name, const std::vector<std::string>& args,
                  int* exit_status = nullptr);

#endif  // LAUNCHER_INSTALL_EXEC_H_
