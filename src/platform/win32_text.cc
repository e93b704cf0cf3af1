/*
 * Carries text across the Windows boundary in both directions, replacing what cannot be converted
 * instead of failing. Error texts come from the system as UTF-16 and pass through Narrow; paths
 * pass through Widen before the system makes them absolute.
 */
#include "platform/win32_text.h"

#include <windows.h>

#include "base/utf8.h"
#include "base/windows_names.h"

std::wstring Widen(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp;
    size_t len;
    // A failure still goes on to `i += len`, so the loop needs DecodeUtf8 to set `len` in that
    // case too.
    if (!DecodeUtf8(utf8, i, &cp, &len)) cp = 0xFFFD;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here; its upper bits (0x3D) give 0xD83D and its lower ten (0x200)
      // give 0xDE00.
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
    i += len;
  }
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = static_cast<char16_t>(utf16[i]);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] < 0xE000) {
      // The `++i` consumes the second half of the pair, which would otherwise be read again as an
      // unpaired surrogate.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char16_t>(utf16[++i]) - 0xDC00);
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    AppendUtf8(cp, &out);
  }
  return out;
}

namespace {

std::string MessageIn(uint32_t code, DWORD language) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores its own buffer's address in `buffer`, to be released
  // with LocalFree once copied. IGNORE_INSERTS is needed because no values for "%1" and the like
  // are passed.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer != nullptr ? buffer : L"", n);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  return Narrow(text);
}

}  // namespace

std::string SystemErrorText(uint32_t code) {
  std::string text = MessageIn(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = MessageIn(code, 0);
  return text.empty() ? "winapi error #" + std::to_string(code) : text;
}

std::string Win32FailureText(const char* op, const std::string& path, uint32_t code) {
  return std::string(op) + " " + path + ": " + SystemErrorText(code);
}

namespace {

std::wstring Backslashed(const std::string& path) {
  std::wstring wide = Widen(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

}  // namespace

std::wstring WinPath(const std::string& path) {
  const std::wstring wide = Backslashed(path);
  // Windows takes a path with this prefix literally, so it is returned without being resolved.
  if (wide.starts_with(L"\\\\?\\")) return wide;
  const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  const DWORD got = n == 0 ? 0 : GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  // The first call counts the closing null and a successful second one does not, so success means
  // `got < n`. Otherwise the path may have grown in between, and the unresolved form is returned.
  if (got == 0 || got >= n) return wide;
  full.resize(got);
  return ExtendedLengthForm(full);
}
