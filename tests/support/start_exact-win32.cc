// A helper for the Windows end-to-end tests, which run programs under Wine:
//   start_exact.exe <program> <command line>   starts <program> with exactly
//       that command line (argument 0 included), inherits the standard
//       handles, waits, and ends with the program's exit status;
//   start_exact.exe --message <code>           prints the system's text for
//       error <code>, as the launcher words it;
//   start_exact.exe --resources <program>      prints the program's
//       application manifest, then "<name>=<value>" lines of its version
//       information.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/win32_text.h"

namespace {

int PrintResources(const wchar_t* program) {
  HMODULE module = LoadLibraryExW(program, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return 102;
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
  if (loaded == nullptr) return 103;
  std::fwrite(LockResource(loaded), 1, SizeofResource(module, found), stdout);
  DWORD unused = 0;
  const DWORD size = GetFileVersionInfoSizeW(program, &unused);
  std::string info(size, '\0');
  if (size == 0 || !GetFileVersionInfoW(program, 0, size, info.data())) return 104;
  for (const wchar_t* name : {L"ProductName", L"FileDescription", L"FileVersion", L"ProductVersion",
                              L"OriginalFilename"}) {
    wchar_t* value = nullptr;
    UINT length = 0;
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) {
      continue;
    }
    const std::string line =
        "\n" + Narrow(name) + "=" + Narrow(std::wstring(value, length ? length - 1 : 0));
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"--resources") return PrintResources(argv[2]);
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
