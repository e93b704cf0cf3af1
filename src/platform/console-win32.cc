#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <streambuf>
#include <string>

#include "base/progress.h"
#include "platform/console.h"
#include "platform/flushed_buf.h"
#include "platform/win32_text.h"

namespace {

std::mutex console_mu;  // the streams' writes and the status line

bool WriteConsoleText(HANDLE h, const std::wstring& text) {
  DWORD written;
  return WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Drawn with a carriage return and blanks over what was shown before, which
// every console understands.
class ConsoleLine : public StatusLine {
 public:
  void Show(const std::string& text) override {
    std::lock_guard<std::mutex> lock(console_mu);
    std::wstring wide = L"\r" + Widen(text);
    const size_t columns = static_cast<size_t>(TextColumns(text));
    if (columns < shown_) wide.append(shown_ - columns, L' ');
    if (WriteConsoleText(GetStdHandle(STD_ERROR_HANDLE), wide)) {
      shown_ = std::max(columns, size_t{1});
    }
  }

  void Clear() override {
    std::lock_guard<std::mutex> lock(console_mu);
    ClearLocked();
  }

  int Width() override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 80;
    return info.srWindow.Right - info.srWindow.Left + 1;
  }

  // Called under console_mu.
  void ClearLocked() {
    if (shown_ == 0) return;
    WriteConsoleText(GetStdHandle(STD_ERROR_HANDLE), L"\r" + std::wstring(shown_, L' ') + L"\r");
    shown_ = 0;
  }

 private:
  size_t shown_ = 0;  // columns of the line shown, 0 when none
};

ConsoleLine* Line();

// Ctrl-C, Ctrl-Break or a closed console: the line is erased, then the
// system's own handling ends the process. The handler runs on a thread of
// its own; a write in progress is waited for briefly.
BOOL WINAPI EraseOnControl(DWORD) {
  if (ConsoleLine* line = Line()) {
    for (int i = 0; i < 20; ++i) {
      if (console_mu.try_lock()) {
        line->ClearLocked();
        console_mu.unlock();
        break;
      }
      Sleep(10);
    }
  }
  return FALSE;
}

ConsoleLine* Line() {
  static ConsoleLine* line = [] {
    DWORD mode;
    if (!DrawsStatusLine(std::getenv("LAUNCHER_PROGRESS"), std::getenv("TERM"),
                         GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode),
                         /*posix=*/false)) {
      return static_cast<ConsoleLine*>(nullptr);
    }
    SetConsoleCtrlHandler(EraseOnControl, TRUE);
    return new ConsoleLine;
  }();
  return line;
}

// Collects text and hands it to the system on each flush: as UTF-16 to a
// console, as the bytes themselves to a file or pipe (no "\r" added).
class HandleBuf : public FlushedBuf {
 public:
  explicit HandleBuf(DWORD which) : which_(which) {}

 protected:
  bool WriteOut(const std::string& bytes) override {
    std::lock_guard<std::mutex> lock(console_mu);
    if (ConsoleLine* line = Line()) line->ClearLocked();
    HANDLE h = GetStdHandle(which_);
    DWORD mode, written;
    if (GetConsoleMode(h, &mode)) return WriteConsoleText(h, Widen(bytes));
    bool ok = true;
    for (size_t at = 0; ok && at < bytes.size(); at += written) {
      ok = WriteFile(h, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &written,
                     nullptr) &&
           written > 0;
    }
    return ok;
  }

 private:
  DWORD which_;
};

}  // namespace

std::ostream& StandardOutput() {
  static HandleBuf buf(STD_OUTPUT_HANDLE);
  static std::ostream out(&buf);
  return out;
}

std::ostream& StandardError() {
  static HandleBuf buf(STD_ERROR_HANDLE);
  static std::ostream err(&buf);
  return err;
}

StatusLine* StatusLine::Default() { return Line(); }
