// How Windows reads a file name, as plain functions so that the rules are
// tested on every platform. Paths here are relative, their elements
// separated by "/" or "\".
#ifndef LAUNCHER_BASE_WINDOWS_NAMES_H_
#define LAUNCHER_BASE_WINDOWS_NAMES_H_

#include <functional>
#include <string>
#include <string_view>

// Why Windows would not take `path` as a file below a folder, or "" when it
// would: a colon anywhere (a drive of any character before it, or a stream
// of another file after it), or an element that is a reserved device name
// (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, COM and LPT with a
// superscript 1, 2 or 3, CONIN$, CONOUT$) in any letter case, alone or with
// an extension, trailing dots or blanks ("nul.txt", "sub/Con .ini").
std::string WindowsNameProblem(std::string_view path);

// The form under which Windows finds one file for many spellings: every
// element without its trailing dots and blanks, then upper-cased by
// `upcase` (the system's own table on Windows). Two paths name the same
// file when their keys are equal.
std::string WindowsSameFileKey(std::string_view path,
                               const std::function<std::string(std::string_view)>& upcase);

// Paths of this many UTF-16 units or more go to the system in extended-length
// form: MAX_PATH (260) less the 12 that a folder's name must leave free.
inline constexpr size_t kExtendedLengthFrom = 248;

// The form in which the wide file calls take `full`, an absolute path with
// "\" separators: as it is when shorter than kExtendedLengthFrom, else with
// the prefix "\\?\" ("\\?\UNC\server\share\..." for a network path),
// which lifts the limit.
std::wstring ExtendedLengthForm(const std::wstring& full);

#endif  // LAUNCHER_BASE_WINDOWS_NAMES_H_
