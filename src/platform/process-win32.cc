// Win32Process: the environment through the Win32 calls only, and programs
// started with CreateProcessW, handed nothing but three null-device handles.
#include <windows.h>

#include <vector>

#include "platform/process.h"
#include "platform/program_rules.h"
#include "platform/win32_text.h"

namespace {

// The Win32 calls take texts that end at the first NUL, so anything behind one would be dropped
// silently.
bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The null device, inheritable, for all three standard handles.
HANDLE OpenNullDevice() {
  // TRUE makes the handle inheritable, without which it could not stand in the handle list that
  // OnlyHandle builds.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     OPEN_EXISTING, 0, nullptr);
}

// A thread attribute list that lets the child inherit `handle` and nothing
// else, whatever other handles (sockets among them) are inheritable.
class OnlyHandle {
 public:
  explicit OnlyHandle(HANDLE handle) : handle_(handle) {
    SIZE_T size = 0;
    // This first call is expected to fail; it only reports how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    // The list stores the address of handle_, not its value. The member must therefore stay in
    // place until CreateProcessW has run, and a copy of this object would still point into the old
    // one.
    ok_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
          UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle_,
                                    sizeof handle_, nullptr, nullptr);
  }
  ~OnlyHandle() {
    if (ok_) DeleteProcThreadAttributeList(list_);
  }
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  HANDLE handle_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

class Win32Process : public Process {
 public:
  bool GetEnv(const std::string& name, std::string* value) override {
    if (HasNul(name)) return false;
    const std::wstring wname = Widen(name);
    std::wstring buf(256, L'\0');
    // On success the call returns the length without the final NUL, otherwise the size needed with
    // it. A value of 300 characters first gives 301; the buffer grows to that, and the second call
    // returns 300. The loop also covers a value that grows between calls.
    for (;;) {
      // An empty value returns 0 as well, so an old error code must not be mistaken for a missing
      // variable.
      SetLastError(0);
      const DWORD n =
          GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      if (n < buf.size()) {
        buf.resize(n);
        *value = Narrow(buf);
        return true;
      }
      buf.resize(n);
    }
  }

  bool SetEnv(const std::string& name, const std::string& value) override {
    if (name.empty() || HasNul(name) || HasNul(value)) return false;
    return SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str());
  }

  bool ChangeDir(const std::string& path) override {
    return !HasNul(path) && SetCurrentDirectoryW(WinPath(path).c_str());
  }

  // Looks at no execute permission or extension: whatever exists and is not a directory passes.
  bool IsProgramFile(const std::string& path) override {
    if (HasNul(path)) return false;
    const DWORD attrs = GetFileAttributesW(WinPath(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
  }

  Status RunAndWait(const std::string& program, const std::vector<std::string>& args,
                    int* exit_status) override {
    for (const std::string& a : args) {
      if (HasNul(a)) return Status::Error("an argument holds a NUL byte");
    }
    if (HasNul(program)) return Status::Error("the name holds a NUL byte");
    HANDLE null_device = OpenNullDevice();
    if (null_device == INVALID_HANDLE_VALUE) {
      return Status::Error("the null device: " + SystemErrorText(GetLastError()));
    }
    OnlyHandle inherit(null_device);
    STARTUPINFOEXW si{};
    // The size of the extended structure, as EXTENDED_STARTUPINFO_PRESENT below requires; it tells
    // the system that lpAttributeList follows.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = null_device;
    si.lpAttributeList = inherit.list();
    // A named, writable string, because CreateProcessW may modify the command line in place.
    std::wstring command_line = Widen(WindowsCommandLine(args));
    PROCESS_INFORMATION pi{};
    const BOOL started =
        inherit.ok() &&
        CreateProcessW(Widen(program).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
    // Fetched before CloseHandle, which could overwrite the error code.
    const DWORD error = started ? 0 : GetLastError();
    CloseHandle(null_device);
    if (!started) {
      // Some of these texts name the program as an insert ("%1 is not a
      // valid Win32 application."); the caller names it already.
      std::string why = SystemErrorText(error);
      const size_t insert = why.find("%1");
      if (insert != std::string::npos) why.replace(insert, 2, "the program");
      return Status::Error(why);
    }
    // The handles must be closed here, though the program runs on; only the process handle is
    // needed for the wait and the exit code.
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    *exit_status = static_cast<int>(code);
    return Status();
  }
};

}  // namespace

Process* Process::Default() {
  static Win32Process process;
  return &process;
}

// On Windows an OpenFilesRaised changes no limit, so there is nothing to put back either.
OpenFilesRaised::OpenFilesRaised() = default;
OpenFilesRaised::~OpenFilesRaised() = default;
