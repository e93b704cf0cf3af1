// A program for the Windows program-start tests: writes to the file named by
// RECORD_LOG the name of the folder it runs from, its arguments as the C
// runtime parsed them, the type of each standard handle, RUN_TEST_KEY and its
// working directory; then (after RECORD_WAIT_MS milliseconds, when set) ends
// with status 7.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/win32_text.h"

int wmain(int argc, wchar_t** argv) {
  wchar_t buf[4096];
  if (!GetEnvironmentVariableW(L"RECORD_LOG", buf, 4096)) return 1;
  FILE* log = _wfopen(buf, L"wb");
  if (log == nullptr) return 1;
  GetModuleFileNameW(nullptr, buf, 4096);
  std::wstring exe = buf;
  exe.resize(exe.find_last_of(L'\\'));
  std::string out = Narrow(exe.substr(exe.find_last_of(L'\\') + 1)) + "\n";
  for (int i = 1; i < argc; ++i) out += "[" + Narrow(argv[i]) + "]\n";
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    out += GetFileType(h) == FILE_TYPE_CHAR ? "char\n" : "other\n";
  }
  out += "key=" + std::string(GetEnvironmentVariableW(L"RUN_TEST_KEY", buf, 4096) ? Narrow(buf) : "") + "\n";
  GetCurrentDirectoryW(4096, buf);
  out += Narrow(buf) + "\n";
  std::fwrite(out.data(), 1, out.size(), log);
  std::fclose(log);
  std::printf("visible\n");
  if (GetEnvironmentVariableW(L"RECORD_WAIT_MS", buf, 4096)) Sleep(_wtoi(buf));
  return 7;
}
