// Text at the Windows system boundary: UTF-8 inside the program, UTF-16 in
// every system call, and the system's own failure texts.
#ifndef LAUNCHER_PLATFORM_WIN32_TEXT_H_
#define LAUNCHER_PLATFORM_WIN32_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

// UTF-8 to UTF-16; a byte that starts no valid character becomes U+FFFD.
std::wstring Widen(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view utf16);

// The system's message for error `code`, asked for in US English, else in
// the system's default language, trailing line breaks removed; without any
// message "winapi error #<code>".
std::string SystemErrorText(uint32_t code);

// "<op> <path>: <SystemErrorText(code)>".
std::string Win32FailureText(const char* op, const std::string& path, uint32_t code);

// A path for the wide file calls: "/" becomes "\", the path is made
// absolute (against the working directory), and one too long for the
// classic limit gets the extended-length prefix (ExtendedLengthForm).
std::wstring WinPath(const std::string& path);

#endif  // LAUNCHER_PLATFORM_WIN32_TEXT_H_
