/*
 * Feeds small INI texts to the parser and compares what comes back. Value checks go through
 * DefaultValue, which parses a text, finds section "default" and expands one key, so a row of the
 * first table covers parsing, lookup and expansion together. Texts that must be refused are parsed
 * directly for their status. The last tests use large or self-multiplying input to show that the
 * work and the size of a result stay bounded.
 */
#include "config/ini.h"

#include <gtest/gtest.h>

namespace {

// The value of `key` in section "default" of `text`, or "<no default>".
std::string DefaultValue(const std::string& text, const std::string& key) {
  ConfigDocument doc;
  const Status status = ParseConfigText(text, &doc);
  // The message becomes part of the returned text, so a row that unexpectedly fails to parse shows
  // the parser's reason in the mismatch.
  if (!status.ok()) return "<failed: " + status.message() + ">";
  const ConfigSection* section = FindSection(doc, "default");
  // Kept apart from an absent key, for which SettingText gives the empty text.
  if (section == nullptr) return "<no default>";
  return SettingText(doc, *section, key);
}

struct ValueCase {
  const char* name;
  std::string text;
  std::string key;
  std::string want;
};

TEST(ParseConfigTest, ReadsValues) {
  // The self-reference row shows the pass limit: the raw value has one pair of angle brackets, and
  // each of the 99 passes puts the raw value in place of the reference, so 100 pairs stand around
  // the reference that is left. In the continuation rows the backslash and the line end vanish,
  // which makes "ZIP = app.zip" the tail of UNZIP and leaves no key ZIP.
  const ValueCase cases[] = {
      {"plain", "[default]\nBUCKET = b\n", "BUCKET", "b"},
      {"trimmed header", "[ default ]\nBUCKET = b\n", "BUCKET", "b"},
      {"colon delimiter", "[default]\nCMD: app.exe\n", "CMD", "app.exe"},
      {"value keeps = and :", "[default]\nCMD = app.exe --x=1 a:b\n", "CMD", "app.exe --x=1 a:b"},
      {"hash comment in value", "[default]\nBUCKET = name # note\n", "BUCKET", "name"},
      {"hash without blank", "[default]\nPROXYPASS = a#b\n", "PROXYPASS", "a"},
      {"semicolon stays", "[default]\nPROXYPASS = a;b\n", "PROXYPASS", "a;b"},
      {"second value wins", "[default]\nBUCKET = a\nBUCKET = b\n", "BUCKET", "b"},
      {"reopened section merges", "[default]\nA = 1\n[x]\n[default]\nBUCKET = b\n", "A", "1"},
      {"key names are case-sensitive", "[default]\nbucket = x\n", "BUCKET", ""},
      {"absent key", "[default]\n", "BUCKET", ""},
      {"comment lines", "# c\n; c\n[default]\n  # c\nBUCKET = b\n", "BUCKET", "b"},
      {"crlf and indentation", "\r\n  [default]\r\n\tBUCKET = b \r\n", "BUCKET", "b"},
      {"byte-order mark", "\xEF\xBB\xBF[default]\nBUCKET = b\n", "BUCKET", "b"},
      {"no final line feed", "[default]\nBUCKET = b", "BUCKET", "b"},
      {"double quotes stay", "[default]\nCMD = \"app.exe\"\n", "CMD", "\"app.exe\""},
      {"single quotes stay", "[default]\nCMD = 'a'\n", "CMD", "'a'"},
      {"unicode trimming", "[default]\nBUCKET =\u3000b\u00a0\n", "BUCKET", "b"},
      {"empty value", "[default]\nBUCKET =\n", "BUCKET", ""},
      {"continuation", "[default]\nUNZIP = C:\\data\\\nZIP = app.zip\n", "UNZIP",
       "C:\\dataZIP = app.zip"},
      {"continued key is gone", "[default]\nUNZIP = C:\\data\\\nZIP = app.zip\n", "ZIP", ""},
      {"continuation ends at blank line", "[default]\nA = x\\\n\nB = y\n", "A", "x"},
      {"blank line consumed", "[default]\nA = x\\\n  \nB = y\n", "B", "y"},
      {"continuation at end of file", "[default]\nA = x\\", "A", "x"},
      {"continued line keeps #", "[default]\nA = x\\\n  y # z\n", "A", "xy # z"},
      {"chained continuation", "[default]\nA = a\\\nb\\\nc\n", "A", "abc"},
      {"backtick value keeps #", "[default]\nPROXYPASS = `p#w`\n", "PROXYPASS", "p#w"},
      {"backtick value keeps trailing backslash", "[default]\nA = `x\\`\nB = y\n", "A", "x\\"},
      {"backtick up to last backtick", "[default]\nA = `a`b` tail\n", "A", "a`b"},
      {"triple quote value", "[default]\nA = \"\"\" a # b \"\"\"\n", "A", " a # b "},
      {"multi-line backtick", "[default]\nA = `one\ntwo \r\nthree` x\nB = b\n", "A",
       "one\ntwo \r\nthree"},
      {"multi-line keeps next keys", "[default]\nA = `one\nthree`\nB = b\n", "B", "b"},
      {"multi-line triple quote", "[default]\nA = \"\"\"one\n\"\"\"\n", "A", "one\n"},
      {"short backtick is plain", "[default]\nA = `\n", "A", "`"},
      {"quoted name", "[default]\n\"BUCKET\" = b\n", "BUCKET", "b"},
      {"quoted name keeps blanks", "[default]\n\" A \" = b\n", " A ", "b"},
      {"backtick name with =", "[default]\n`A=B` junk = v\n", "A=B", "v"},
      {"triple quoted name", "[default]\n\"\"\"A\"\"\" = v\n", "A", "v"},
      {"reference in section", "[default]\ndir = C:\\app\nHIS = %(dir)s\\his.json\n", "HIS",
       "C:\\app\\his.json"},
      {"reference to DEFAULT", "dir = /app\n[default]\nHIS = %(dir)s/h.json\n", "HIS",
       "/app/h.json"},
      {"own section first", "d = x\n[default]\nd = y\nHIS = %(d)s\n", "HIS", "y"},
      {"nested references", "[default]\na = %(b)s!\nb = %(c)s%(c)s\nc = z\n", "a", "zz!"},
      {"every occurrence", "[default]\nc = z\nA = %(c)s-%(c)s\n", "A", "z-z"},
      {"unknown reference stays", "[default]\nc = z\nA = %(u)s %(c)s\n", "A", "%(u)s z"},
      {"not a reference", "[default]\nA = 50% %()s %(x)\n", "A", "50% %()s %(x)"},
      {"self reference stops", "[default]\nA = <%(A)s>\n", "A",
       std::string(100, '<') + "%(A)s" + std::string(100, '>')},
      {"upper-case DEFAULT is not default", "[DEFAULT]\nBUCKET = b\n", "BUCKET", "<no default>"},
      {"Default is not default", "[Default]\nBUCKET = b\n", "BUCKET", "<no default>"},
      {"keys before headers are not default", "BUCKET = b\n", "BUCKET", "<no default>"},
  };
  for (const ValueCase& c : cases) {
    EXPECT_EQ(DefaultValue(c.text, c.key), c.want) << c.name;
  }
}

TEST(ParseConfigTest, RejectsBrokenSyntax) {
  const struct {
    const char* name;
    // Carries its own length: the UTF-16 row contains zero bytes, at which a plain char pointer
    // would end the text.
    std::string text;
  } cases[] = {
      {"key without delimiter", "[default]\nBUCKET\n"},
      {"header followed by comment", "[default] ; main\n"},
      {"empty header", "[]\n"},
      {"blank header", "[ \t]\n"},
      {"empty name", "[default]\n= x\n"},
      {"colon first", ": x\n"},
      {"unclosed quoted name", "\"BUCKET = b\n"},
      {"empty quoted name", "\"\" = b\n"},
      {"quoted name without delimiter", "`A` b\n"},
      {"unclosed backtick value", "[default]\nA = `one\ntwo\n"},
      {"unclosed triple quote", "[default]\nA = \"\"\"one\n"},
      {"open bracket only", "[default\n"},
      {"byte-order mark only at start", "\n\xEF\xBB\xBF[default]\n"},
      {"utf-16 header", std::string("\xff\xfe[\0d\0]\0\n\0", 10)},
  };
  for (const auto& c : cases) {
    ConfigDocument doc;
    EXPECT_FALSE(ParseConfigText(c.text, &doc).ok()) << c.name;
  }
}

TEST(ParseConfigTest, Utf16WithoutHeaderHasNoDefaultSection) {
  // These bytes hold a "=", so unlike the UTF-16 header above the line parses as a key, which
  // lands in "DEFAULT". The literal is in two parts because "\xfeA" would be read as one hex
  // escape; the length 8 keeps the zero bytes.
  EXPECT_EQ(DefaultValue(std::string("\xff\xfe"
                                     "A\0=\0b\0",
                                     8),
                         "A"),
            "<no default>");
}

TEST(SettingTextTest, ExpansionIsBoundedInSize) {
  // Each key doubles the one before: without a bound the value would reach
  // 2^40 bytes.
  std::string text = "[default]\nk0 = xxxxxxxxxxxxxxxx\n";
  // k40 needs 40 passes, so the size limit stops it, not the pass limit. It starts as two
  // references of 7 bytes, and each pass doubles their number. After 20 passes it is 2^21 copies
  // of "%(k19)s", 14,680,064 bytes; the next pass would give 29,360,128, above the limit of
  // 16,777,216.
  for (int i = 1; i <= 40; ++i) {
    text += "k" + std::to_string(i) + " = %(k" + std::to_string(i - 1) + ")s%(k" +
            std::to_string(i - 1) + ")s\n";
  }
  const std::string value = DefaultValue(text, "k40");
  EXPECT_LE(value.size(), kMaxExpandedValue);
  // A reference still in the text proves that expansion stopped early.
  EXPECT_NE(value.find("%(k"), std::string::npos);
}

TEST(SettingTextTest, LongLinesOfOpenReferencesStayLinear) {
  std::string value;
  // This makes 400,000 openings with no close until the end. A search for the close that began
  // anew at each opening would take quadratic time; nothing here measures time, so that would show
  // as a very slow run.
  for (int i = 0; i < 200000; ++i) value += "%(%(";
  EXPECT_EQ(DefaultValue("[default]\nA = " + value + "x)z\n", "A"), value + "x)z");
  // Here a ")s" does close, but the name before it is no key, so the text still stays as written.
  EXPECT_EQ(DefaultValue("[default]\nA = " + value + "x)s\n", "A"), value + "x)s");
}

TEST(ParseConfigTest, ManySectionsAndLongLines) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "[s" + std::to_string(i) + "]\nk = v\n";
  text += "[default]\nBUCKET = " + std::string(4 << 20, 'b') + "\n";
  // Comparing sizes keeps a failure from printing 4 MiB of text.
  EXPECT_EQ(DefaultValue(text, "BUCKET").size(), size_t{4} << 20);
}

}  // namespace
