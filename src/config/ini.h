// Reader for the launcher's INI configuration files.
//
// Syntax in brief: lines end at LF; a UTF-8 byte-order mark at the very start
// is skipped; lines are trimmed of Unicode white space; "#" and ";" start
// comment lines; "[name]" opens (or reopens) a section; "name = value" or
// "name: value" sets a key. Names may be quoted with ", """ or `; values may be
// quoted with ` or """ and then span lines. A plain value ends at "#" and
// continues onto the next line when it ends with "\". "%(name)s" in a value
// refers to another key of its section or of section "DEFAULT".
#ifndef LAUNCHER_CONFIG_INI_H_
#define LAUNCHER_CONFIG_INI_H_

#include <map>
#include <string>
#include <string_view>

#include "base/status.h"
#include "platform/file_system.h"

struct ConfigSection {
  std::map<std::string, std::string, std::less<>> values;  // raw, unexpanded
};

// Sections by exact name. Section "DEFAULT" always exists; it holds the keys
// that stand before the first header.
struct ConfigDocument {
  std::map<std::string, ConfigSection, std::less<>> sections;
};

// Parses INI text. On failure `*doc` is unspecified and the message says why
// (the launcher never shows it).
Status ParseConfigText(std::string_view text, ConfigDocument* doc);

// Reads the file `name` through `fs` and parses it.
Status ParseConfig(FileSystem& fs, const std::string& name, ConfigDocument* doc);

// The section named exactly `name`, or null.
const ConfigSection* FindSection(const ConfigDocument& doc, std::string_view name);

// The value of `key` in `section` with its "%(name)s" references expanded, or
// the empty text when the key is absent. A reference names a key of the same
// section, else of section "DEFAULT"; a reference to neither stays as written.
// Expansion makes at most 99 passes; references left after them stay as
// written, and so do all references of a pass that would grow the value beyond
// kMaxExpandedValue bytes.
std::string SettingText(const ConfigDocument& doc, const ConfigSection& section,
                        std::string_view key);

inline constexpr size_t kMaxExpandedValue = 16 << 20;

#endif  // LAUNCHER_CONFIG_INI_H_
