// The launcher's standard output and error. Text is UTF-8 and lines end in
// "\n" on every platform; on a Windows console it is shown as UTF-16, so
// that it displays whatever the console's code page, while redirected output
// stays the exact bytes.
#ifndef LAUNCHER_PLATFORM_CONSOLE_H_
#define LAUNCHER_PLATFORM_CONSOLE_H_

#include <ostream>

std::ostream& StandardOutput();
std::ostream& StandardError();

#endif  // LAUNCHER_PLATFORM_CONSOLE_H_
