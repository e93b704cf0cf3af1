/*
 * Reads INI text into named sections of keys and values, and expands "%(name)s" references when a
 * setting is asked for. ParseConfigText takes one line at a time from a LineReader; a value that
 * runs over several lines draws the further ones from the same reader, so the main loop goes on
 * after it. Values are stored unexpanded. SettingText replaces references pass by pass, looking in
 * the setting's own section and then in DEFAULT.
 */
#include "config/ini.h"

#include "base/utf8.h"

namespace {

constexpr std::string_view kDefaultSection = "DEFAULT";
constexpr std::string_view kTripleQuote = "\"\"\"";
// Bounds the expansion, so a reference that leads back to itself ends.
constexpr int kMaxPasses = 99;

// Hands out the lines of a text, each with its LF when it has one.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}

  bool Next(std::string_view* line) {
    if (rest_.empty()) return false;
    const size_t lf = rest_.find('\n');
    // The LF stays with its line, so quoted values keep their line breaks; a last line without one
    // is handed out as well.
    const size_t n = lf == std::string_view::npos ? rest_.size() : lf + 1;
    *line = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view rest_;
};

// Splits a trimmed key line into its name and the text after the delimiter.
Status SplitKeyLine(std::string_view line, std::string* name, std::string_view* rest) {
  std::string_view quote;
  // Seven bytes are the least that hold both triple quotes and a name of one character.
  if (line.size() >= 7 && line.starts_with(kTripleQuote)) {
    quote = kTripleQuote;
  } else if (line.starts_with('"')) {
    quote = "\"";
  } else if (line.starts_with('`')) {
    quote = "`";
  }
  size_t delim;
  if (quote.empty()) {
    // Whichever of the two comes first ends the name: "a:b=c" is the key "a" with the value "b=c".
    delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) return Status::Error("key line without = or :");
    if (delim == 0) return Status::Error("key line with an empty name");
    *name = TrimSpace(line.substr(0, delim));
  } else {
    // Within quotes "=" and ":" belong to the name, so the delimiter is looked for only after the
    // closing quote.
    const size_t close = line.find(quote, quote.size());
    if (close == std::string_view::npos) return Status::Error("quoted name without closing quote");
    if (close == quote.size()) return Status::Error("empty quoted name");
    *name = line.substr(quote.size(), close - quote.size());
    delim = line.find_first_of("=:", close + quote.size());
    if (delim == std::string_view::npos) return Status::Error("key line without = or :");
  }
  *rest = line.substr(delim + 1);
  return Status();
}

// A value quoted with `quote`, which opens `r`. Reads further lines from
// `reader` while the closing quote is missing.
Status ReadQuotedValue(std::string_view r, std::string_view quote, LineReader& reader,
                       std::string* value) {
  // The last quote on the line closes the value, so inner ones are kept: `a`b` gives a`b. The test
  // against the quote's size keeps the opening quote from being taken for the closing one.
  const size_t last = r.rfind(quote);
  if (last != std::string_view::npos && last >= quote.size()) {
    *value = r.substr(quote.size(), last - quote.size());
    return Status();
  }
  *value = r.substr(quote.size());
  *value += '\n';
  // The opening line came trimmed, so its line break was put back as an LF above. Further lines
  // are added as they stand, with their indentation and line ends.
  std::string_view line;
  while (reader.Next(&line)) {
    const size_t close = line.rfind(quote);
    if (close != std::string_view::npos) {
      *value += line.substr(0, close);
      return Status();
    }
    *value += line;
  }
  return Status::Error("quoted value without closing quote");
}

// A plain value: cut at "#", trimmed, continued while it ends with "\".
std::string ReadPlainValue(std::string_view r, LineReader& reader) {
  // The comment is cut before the test for "\", so a backslash inside a comment does not continue
  // the value.
  std::string value(TrimSpace(r.substr(0, r.find('#'))));
  while (!value.empty() && value.back() == '\\') {
    value.pop_back();
    std::string_view next;
    const std::string_view line = reader.Next(&next) ? TrimSpace(next) : std::string_view();
    // An empty line or the end of the text ends the value. Otherwise "a \" followed by "  b" gives
    // "a b": the blank before the backslash stays, the indentation goes.
    if (line.empty()) break;
    value += line;
  }
  return value;
}

Status ReadValue(std::string_view rest, LineReader& reader, std::string* value) {
  const std::string_view r = TrimSpace(rest);
  // The size test leaves a lone backtick to the plain reader. Text in single double quotes is
  // plain too and keeps its quotes.
  if (r.size() >= 2 && r.starts_with('`')) return ReadQuotedValue(r, "`", reader, value);
  if (r.size() >= 6 && r.starts_with(kTripleQuote)) {
    return ReadQuotedValue(r, kTripleQuote, reader, value);
  }
  *value = ReadPlainValue(r, reader);
  return Status();
}

// Finds the leftmost reference "%(name)s" whose name resolves; gives its text
// and the value it stands for. Linear in the length of `value`: every "%("
// before one ")" shares that ")", which is looked for once.
bool FindReference(const ConfigDocument& doc, const ConfigSection& section,
                   const std::string& value, std::string* ref, const std::string** target) {
  // Relies on ParseConfigText, which creates DEFAULT before it reads a line; the iterator is not
  // checked here.
  const ConfigSection& fallback = doc.sections.find(kDefaultSection)->second;
  size_t close = 0;
  for (size_t open = value.find("%("); open != std::string::npos;
       open = value.find("%(", open + 1)) {
    // A ")" already found still serves while it lies after `open`. In "%(a%(b)s" both openings
    // share one: the name "a%(b" is tried first, then "b".
    if (close <= open) close = value.find(')', open + 2);
    if (close == std::string::npos) return false;
    if (close + 1 >= value.size() || value[close + 1] != 's') {
      open = close;  // no reference can start before this ")"
      continue;
    }
    if (close == open + 2) continue;
    const std::string_view name = std::string_view(value).substr(open + 2, close - open - 2);
    // The setting's own section wins over DEFAULT. A name found in neither stays in the text, and
    // the search moves on to the next "%(".
    auto it = section.values.find(name);
    if (it == section.values.end()) {
      it = fallback.values.find(name);
      if (it == fallback.values.end()) continue;
    }
    *ref = value.substr(open, close + 2 - open);
    *target = &it->second;
    return true;
  }
  return false;
}

// Replaces every occurrence of `from` in `s`, unless the result would exceed
// `limit` bytes; returns whether it replaced.
bool ReplaceAll(std::string* s, const std::string& from, const std::string& to, size_t limit) {
  std::string out;
  size_t start = 0;
  // The result is built apart from `s`, so inserted text is not searched again in this call and a
  // refusal leaves `s` unchanged. `from` must not be empty.
  for (size_t at; (at = s->find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(*s, start, at - start);
    out += to;
    // Checked after each insertion, so many references to a long value cannot build up a huge text
    // first.
    if (out.size() > limit) return false;
  }
  out.append(*s, start);
  if (out.size() > limit) return false;
  *s = std::move(out);
  return true;
}

}  // namespace

Status ParseConfigText(std::string_view text, ConfigDocument* doc) {
  doc->sections.clear();
  // Skips the UTF-8 byte order mark, which would otherwise become part of the first key or header.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Keys before the first header go to DEFAULT.
  ConfigSection* current = &doc->sections[std::string(kDefaultSection)];
  LineReader reader(text);
  std::string_view raw;
  while (reader.Next(&raw)) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[' && line.back() == ']' && line.size() >= 2) {
      const std::string_view name = TrimSpace(line.substr(1, line.size() - 2));
      if (name.empty()) return Status::Error("section header with an empty name");
      // A header seen before picks up its earlier section again, and the keys that follow are
      // added to it.
      current = &doc->sections[std::string(name)];
      continue;
    }
    std::string name;
    std::string_view rest;
    Status status = SplitKeyLine(line, &name, &rest);
    // `doc` then holds what was read before the bad line, so callers must go by the status.
    if (!status.ok()) return status;
    std::string value;
    status = ReadValue(rest, reader, &value);
    if (!status.ok()) return status;
    // A repeated key keeps its last value.
    current->values[name] = std::move(value);
  }
  return Status();
}

Status ParseConfig(FileSystem& fs, const std::string& name, ConfigDocument* doc) {
  std::string text;
  Status status = fs.ReadFile(name, kMaxConfigBytes, &text);
  if (!status.ok()) return status;
  return ParseConfigText(text, doc);
}

const ConfigSection* FindSection(const ConfigDocument& doc, std::string_view name) {
  auto it = doc.sections.find(name);
  return it == doc.sections.end() ? nullptr : &it->second;
}

// A missing key and an empty value both give "". With root = /srv and dir = %(root)s/data, asking
// for "dir" gives "/srv/data".
std::string SettingText(const ConfigDocument& doc, const ConfigSection& section,
                        std::string_view key) {
  auto it = section.values.find(key);
  if (it == section.values.end()) return "";
  std::string value = it->second;
  if (value.find('%') == std::string::npos) return value;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    std::string ref;
    const std::string* target;
    // `ref` is a copy and `target` points into `doc`, so both stay valid while `value` is
    // rewritten.
    if (!FindReference(doc, section, value, &ref, &target)) break;
    // When the next step would pass the limit, the text so far is returned with that reference
    // still in it.
    if (!ReplaceAll(&value, ref, *target, kMaxExpandedValue)) break;
  }
  return value;
}
