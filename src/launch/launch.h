// The launch sequence: one pass from the command line to the started
// application.
#ifndef LAUNCHER_LAUNCH_LAUNCH_H_
#define LAUNCHER_LAUNCH_LAUNCH_H_

#include <ostream>
#include <string>
#include <vector>

#include "base/path_style.h"
#include "base/progress.h"
#include "base/status.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "s3/s3_client.h"

// What the sequence runs on. Pointers are borrowed for the length of the run.
struct LaunchContext {
  FileSystem* fs;
  Process* process;
  std::ostream* out;  // progress lines; flushed after each
  PathStyle style;
  const S3Services* s3;
  // What the run counts of its work, and the line that shows it to a person
  // at a terminal; null when there is none.
  Progress* progress = nullptr;
  StatusLine* status_line = nullptr;
  // Where a run that goes on says what went wrong (an application that could
  // not be started); null: nowhere.
  std::ostream* err = nullptr;
};

// Runs the whole sequence for command line `args`: prints its progress lines,
// enters the application folder, reads the configuration, prepares the
// environment, brings the files up to date, unpacks and starts the
// application, and waits for it. Returns success once the application has
// ended, or could not be started (which `err` is told in one line), or the
// fatal failure that ended the run;
// the caller turns that into "panic: " + message and exit status 2.
Status RunLaunch(const std::vector<std::string>& args, const LaunchContext& ctx);

#endif  // LAUNCHER_LAUNCH_LAUNCH_H_
