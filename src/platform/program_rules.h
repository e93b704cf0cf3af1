// Rules for starting a program from the CMD setting: how the setting is cut
// into arguments, where the program is looked for, and (for Windows) how the
// arguments are written into one command line.
#ifndef LAUNCHER_PLATFORM_PROGRAM_RULES_H_
#define LAUNCHER_PLATFORM_PROGRAM_RULES_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/path_style.h"

// Cuts a command at every blank (0x20): n blanks give n + 1 pieces, empty ones
// included. Tabs and double quotes are ordinary characters.
std::vector<std::string> SplitCommand(std::string_view scmd);

// One argument written for a Windows command line: "" when empty; unchanged
// without blank, tab, quote or backslash; otherwise quotes escaped with a
// backslash (doubling the backslashes before them), and enclosed in quotes
// (doubling trailing backslashes) when it holds a blank or tab.
std::string QuoteWindowsArg(std::string_view arg);

// The arguments quoted by QuoteWindowsArg and joined by single blanks.
std::string WindowsCommandLine(const std::vector<std::string>& args);

// Windows executable extensions from the value of PATHEXT: lower-cased, cut at
// ";", empty items dropped, each starting with "."; the default
// .com .exe .bat .cmd when the value is empty.
std::vector<std::string> ExtensionList(std::string_view pathext);

// The directories named by a PATH value. Windows: cut at ";" outside double
// quotes, then quotes removed. POSIX: cut at ":". An empty item stands for the
// working directory.
std::vector<std::string> SplitSearchPath(std::string_view path, PathStyle style);

// Every path at which program `name` is looked for, in order; the first that
// names a program file is started. A name holding a separator (POSIX: "/";
// Windows: ":", "\" or "/") is looked for at that path only; any other name
// in the working directory first, then in each directory of `path_var`. On
// Windows each place gives the name itself when it has an extension, then the
// name followed by each extension of `pathext_var`. An empty name gives none.
std::vector<std::string> ProgramCandidates(std::string_view name, std::string_view path_var,
                                           std::string_view pathext_var, PathStyle style);

#endif  // LAUNCHER_PLATFORM_PROGRAM_RULES_H_
