// UTF-8 helpers shared by the configuration reader and the printed forms.
#ifndef LAUNCHER_BASE_UTF8_H_
#define LAUNCHER_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

// Decodes the UTF-8 character that starts at `pos`. On success stores the code
// point and the length (1 to 4) and returns true. Returns false for a byte at
// which no valid character starts (stray continuation, overlong form, surrogate,
// value beyond U+10FFFF, truncated sequence); `*len` is then 1.
bool DecodeUtf8(std::string_view s, size_t pos, char32_t* cp, size_t* len);

// Appends the UTF-8 form of `cp`.
void AppendUtf8(char32_t cp, std::string* out);

// True for the characters with the Unicode White_Space property.
bool IsUnicodeSpace(char32_t cp);

// Removes white space (IsUnicodeSpace) from both ends. Bytes that do not form
// valid UTF-8 are never white space.
std::string_view TrimSpace(std::string_view s);

#endif  // LAUNCHER_BASE_UTF8_H_
