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

// Characters of outside text kept in a printed line; the rest is cut.
inline constexpr size_t kQuotedMaxChars = 1000;

// Text that came from outside (a server's message or header, a key) made safe
// to stand inside one printed line: line breaks, carriage returns and tabs
// written as "\n", "\r", "\t", every other control character (C0, DEL, C1)
// as "\x1b" or "\u009b", each byte that is not UTF-8 as "\xff"; then cut
// after `max_chars` characters of the original and marked "...(cut)".
std::string QuoteOutside(std::string_view text, size_t max_chars = kQuotedMaxChars);

#endif  // LAUNCHER_BASE_TEXT_H_
