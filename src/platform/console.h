// The launcher's standard output and error. Text is UTF-8 and lines end in
// "\n" on every platform; on a Windows console it is shown as UTF-16, so
// that it displays whatever the console's code page, while redirected output
// stays the exact bytes.
#ifndef LAUNCHER_PLATFORM_CONSOLE_H_
#define LAUNCHER_PLATFORM_CONSOLE_H_

#include <ostream>
#include <string>

std::ostream& StandardOutput();
std::ostream& StandardError();

// One line of status on standard error for a person watching a terminal,
// redrawn in place. Whatever the program writes to either stream first
// erases it, under the same lock, so the screen holds the program's lines as
// a redirected run writes them. Thread-safe.
class StatusLine {
 public:
  virtual ~StatusLine() = default;

  // Shows `text` (one line that fits Width(), no control characters) in
  // place of the line shown before. Skipped when the terminal would block.
  virtual void Show(const std::string& text) = 0;

  // Erases the line, when one is shown.
  virtual void Clear() = 0;

  // Columns of the terminal.
  virtual int Width() = 0;

  // Null unless standard error is a terminal (on Windows a console) and the
  // environment's LAUNCHER_PROGRESS is not "0".
  static StatusLine* Default();
};

#endif  // LAUNCHER_PLATFORM_CONSOLE_H_
