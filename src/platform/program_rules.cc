/*
 * Works out where a program may be found and how its arguments are written, from texts alone: no
 * file is touched and no state is kept, so the rules of both platforms run anywhere.
 * ProgramCandidates joins the name to the working directory and to what SplitSearchPath cuts from
 * the search path; for Windows it then passes each place through AddCandidates with the endings
 * from ExtensionList. WindowsCommandLine is separate from that search and leaves all escaping to
 * QuoteWindowsArg.
 */
#include "platform/program_rules.h"

#include "base/text.h"

namespace {

bool IsSeparatorIn(char c, PathStyle style) {
  return style == PathStyle::kWindows ? (c == '\\' || c == '/' || c == ':') : c == '/';
}

std::string JoinPlace(std::string_view place, std::string_view name, PathStyle style) {
  std::string path(place);
  // `place` must not be empty, since back() needs a last character; callers pass "." or a
  // directory they checked. On Windows ":" counts as a separator too, so "C:" and "app" give
  // "C:app".
  if (!IsSeparatorIn(path.back(), style)) path += PathSeparator(style);
  path += name;
  return path;
}

// Whether a Windows path has an extension: a "." after its last separator.
bool HasExtension(std::string_view path) {
  const size_t last_sep = path.find_last_of(":\\/");
  const size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder: in "my.dir\app" the dot is at 2 and the
  // separator at 6, so there is no extension.
  return dot != std::string_view::npos && (last_sep == std::string_view::npos || dot > last_sep);
}

void AddCandidates(const std::string& p, const std::vector<std::string>& exts,
                   std::vector<std::string>* out) {
  if (HasExtension(p)) out->push_back(p);
  for (const std::string& ext : exts) out->push_back(p + ext);
}

}  // namespace

std::vector<std::string> SplitCommand(std::string_view scmd) { return SplitAll(scmd, " "); }

std::string QuoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"\\") == std::string_view::npos) return std::string(arg);
  const bool enclose = arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (enclose) out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // The run of backslashes is already in `out`, so adding as many again doubles it, and the
      // one extra escapes the quote: a run of 2 ends up as 5 before the quote.
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  if (enclose) {
    // Without this doubling, a final backslash would escape the closing quote and the argument
    // would run on into the next one.
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string WindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += QuoteWindowsArg(args[i]);
  }
  return line;
}

std::vector<std::string> ExtensionList(std::string_view pathext) {
  if (pathext.empty()) return {".com", ".exe", ".bat", ".cmd"};
  std::vector<std::string> exts;
  for (const std::string& item : SplitAll(AsciiLower(pathext), ";")) {
    if (item.empty()) continue;
    exts.push_back(item[0] == '.' ? item : "." + item);
  }
  return exts;
}

std::vector<std::string> SplitSearchPath(std::string_view path, PathStyle style) {
  if (style == PathStyle::kPosix) return SplitAll(path, ":");
  // One item exists from the start, so back() is valid at once and an empty value gives one empty
  // item. A quote that is never closed keeps every later ";" inside the last item.
  std::vector<std::string> items(1);
  bool quoted = false;
  for (char c : path) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      items.emplace_back();
    } else {
      items.back() += c;
    }
  }
  return items;
}

std::vector<std::string> ProgramCandidates(std::string_view name, std::string_view path_var,
                                           std::string_view pathext_var, PathStyle style) {
  // Without this return, an empty name would be joined to "." and give "./" as a candidate.
  if (name.empty()) return {};
  std::vector<std::string> places;
  bool has_separator = false;
  for (char c : name) has_separator = has_separator || IsSeparatorIn(c, style);
  if (has_separator) {
    places.emplace_back(name);
  } else {
    places.push_back(JoinPlace(".", name, style));
    if (!path_var.empty()) {
      for (const std::string& dir : SplitSearchPath(path_var, style)) {
        // An empty item is the working directory, which was searched first.
        if (!dir.empty()) places.push_back(JoinPlace(dir, name, style));
      }
    }
  }
  if (style == PathStyle::kPosix) return places;
  const std::vector<std::string> exts = ExtensionList(pathext_var);
  std::vector<std::string> candidates;
  for (const std::string& p : places) AddCandidates(p, exts, &candidates);
  return candidates;
}
