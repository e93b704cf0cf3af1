// A helper for the Windows end-to-end tests, which run programs under Wine:
//   start_exact.exe <program> <command line>   starts <program> with exactly
//       that command line (argument 0 included), inherits the standard
//       handles, waits, and ends with the program's exit status;
//   start_exact.exe --message <code>           prints the system's text for
//       error <code>, as the launcher words it.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/win32_text.h"

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"--message") {
    const std::string text = SystemErrorText(static_cast<uint32_t>(_wtoi(argv[2])));
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (argc != 3) return 100;
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  std::wstring command_line = argv[2];
  if (!CreateProcessW(argv[1], command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return 101;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}
