#include <windows.h>

#include <streambuf>
#include <string>

#include "platform/console.h"
#include "platform/win32_text.h"

namespace {

// Collects text and hands it to the system on each flush: as UTF-16 to a
// console, as the bytes themselves to a file or pipe (no "\r" added).
class HandleBuf : public std::streambuf {
 public:
  explicit HandleBuf(DWORD which) : which_(which) {}

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) pending_ += static_cast<char>(c);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    return n;
  }
  int sync() override {
    HANDLE h = GetStdHandle(which_);
    DWORD mode, written;
    bool ok = true;
    if (GetConsoleMode(h, &mode)) {
      const std::wstring wide = Widen(pending_);
      ok = WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else {
      for (size_t at = 0; ok && at < pending_.size(); at += written) {
        ok = WriteFile(h, pending_.data() + at, static_cast<DWORD>(pending_.size() - at), &written,
                       nullptr) &&
             written > 0;
      }
    }
    pending_.clear();
    return ok ? 0 : -1;
  }

 private:
  DWORD which_;
  std::string pending_;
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
