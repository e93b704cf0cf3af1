// Plain text helpers for the launcher's console forms.
#ifndef LAUNCHER_BASE_TEXT_H_
#define LAUNCHER_BASE_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

// Cuts `s` at every occurrence of `sep` (non-empty). n separators give n + 1
// pieces; empty pieces are kept, and an empty text gives one empty piece.
std::vector<std::string> SplitAll(std::string_view s, std::string_view sep);

// `s` with the ASCII letters A to Z in lower case; other bytes unchanged.
std::string AsciiLower(std::string_view s);

// Whether `a` and `b` are equal when ASCII letters are compared without case.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The bytes in lower-case hexadecimal, two digits each.
std::string HexOf(std::string_view bytes);

// The general printed form of a list of texts: "[" + elements joined by one
// blank + "]".
std::string FormatList(const std::vector<std::string>& items);

#endif  // LAUNCHER_BASE_TEXT_H_
