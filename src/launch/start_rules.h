// Rules that turn the launcher's own command line into its working directory
// and the name of its configuration file.
#ifndef LAUNCHER_LAUNCH_START_RULES_H_
#define LAUNCHER_LAUNCH_START_RULES_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/path_style.h"

// Argument 0 cut at every path separator of `style` (only "\" on Windows,
// only "/" on POSIX). Consecutive separators give empty elements.
std::vector<std::string> SplitArg0(std::string_view arg0, PathStyle style);

// True when argument 0 holds "Temp" (exact case, anywhere): the launcher then
// stays in the inherited working directory and prints no "currentpath" line.
bool StaysInInheritedDir(std::string_view arg0);

// The working directory for the elements of argument 0: element 0 as it is,
// then every inner element except those reading exactly "bin", joined with
// the separator. The last element, the program's file name, is left out, so a
// single element gives the empty text.
std::string WorkDirFromArgx(const std::vector<std::string>& argx, PathStyle style);

// The configuration file name: "$" + base + ".ini", where base is `arg1` when
// it is not empty, else `program_file` up to its first ".".
std::string ConfigFileName(std::string_view program_file, std::string_view arg1);

#endif  // LAUNCHER_LAUNCH_START_RULES_H_
