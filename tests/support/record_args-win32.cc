// A program for the Windows program-start tests: writes to the file named by
// RECORD_LOG the name of the folder it runs from, its arguments as the C
// runtime parsed them, the type of each standard handle, RUN_TEST_KEY (else
// AWS_ACCESS_KEY_ID) and its working directory; then (after RECORD_WAIT_MS
// milliseconds, when set) ends
// with status 7. With RECORD_SOCKETS set it also counts the sockets it
// inherited.
#include <windows.h>
#include <winsock2.h>

#include <cstdio>
#include <string>

#include "platform/win32_text.h"

// How many of the handle values a child can have inherited are sockets.
std::string Sockets() {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  int count = 0;
  for (uintptr_t value = 4; value < 65536; value += 4) {
    int type = 0, size = sizeof type;
    if (getsockopt(static_cast<SOCKET>(value), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                   &size) == 0) {
      ++count;
    }
  }
  return "sockets=" + std::to_string(count) + "\n";
}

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
  const bool key = GetEnvironmentVariableW(L"RUN_TEST_KEY", buf, 4096) ||
                   GetEnvironmentVariableW(L"AWS_ACCESS_KEY_ID", buf, 4096);
  out += "key=" + (key ? Narrow(buf) : std::string()) + "\n";
  GetCurrentDirectoryW(4096, buf);
  out += Narrow(buf) + "\n";
  if (GetEnvironmentVariableW(L"RECORD_SOCKETS", buf, 4096)) out += Sockets();
  std::fwrite(out.data(), 1, out.size(), log);
  std::fclose(log);
  std::printf("visible\n");
  if (GetEnvironmentVariableW(L"RECORD_WAIT_MS", buf, 4096)) Sleep(_wtoi(buf));
  return 7;
}
