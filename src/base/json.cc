/*
 * Reads and writes JSON. Decoding takes two passes over the same text: Scanner first proves it
 * well formed and within the depth limit, then Decoder builds the value. Decoder leaves out bounds
 * and syntax checks that Scanner has already made, so it must not run on text that has not been
 * scanned, and a change to the grammar has to be made in both. Encoding walks a value recursively
 * and appends compact text, with strings and numbers formatted by functions that can also be
 * called alone.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"

namespace {

// Exactly the four characters JSON allows between tokens; std::isspace would also let through
// vertical tab and form feed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The offending byte as the message shows it: the character with the byte's
// value as its code point, or a backslash escape when that is not printable.
std::string QuoteByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  // The two arrays run in parallel: the newline at index 3 is shown by the letter n at index 3.
  // The loop stops at 7, before the terminators, so a zero byte falls through to the \x00 form.
  static const char kShort[] = "\a\b\f\n\r\t\v";
  static const char kLetters[] = "abfnrtv";
  for (int i = 0; i < 7; ++i) {
    if (c == static_cast<unsigned char>(kShort[i])) return std::string("'\\") + kLetters[i] + "'";
  }
  char buf[16];
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
  }
  if (c >= 0x80 && c < 0xA1) {  // C1 controls and the no-break space are not printable
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
    return buf;
  }
  if (c == 0xAD) return "'\\u00ad'";  // soft hyphen, a format character
  std::string out = "'";
  // Byte 0xE9, for example, is written as U+00E9 in two bytes, so the message stays valid UTF-8
  // even when the byte was part of a broken sequence.
  AppendUtf8(c, &out);
  return out + "'";
}

// Checks well-formedness without building anything; iterative, so the depth
// limit is the only bound on nesting.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Each turn of the outer loop reads the start of one value, with i_ already past white space. A
  // scalar or an empty container ends there and goes on to the inner loop; a container with
  // contents is pushed on `open`, and the next turn reads its first element.
  Status Scan() {
    std::vector<char> open;  // '[' or '{' for each enclosing container
    SkipSpace();
    for (;;) {
      // A value must begin at i_.
      if (AtEnd()) return Eof();
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        // Tested before looking inside, so an empty container counts toward the limit as well.
        if (open.size() >= kMaxJsonDepth) return Status::Error("exceeded max depth");
        ++i_;
        SkipSpace();
        if (AtEnd()) return Eof();
        if (s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
        } else {
          open.push_back(c);
          if (c == '{') {
            Status st = Key();
            if (!st.ok()) return st;
          }
          continue;
        }
      } else {
        Status st = Scalar();
        if (!st.ok()) return st;
      }
      // A value ended; close containers or move to the next element.
      for (;;) {
        SkipSpace();
        if (open.empty()) {
          // With no container open the top-level value is complete, and only white space may have
          // followed it.
          return AtEnd() ? Status() : Invalid("after top-level value");
        }
        if (AtEnd()) return Eof();
        const bool in_array = open.back() == '[';
        const char d = s_[i_];
        if (d == (in_array ? ']' : '}')) {
          ++i_;
          open.pop_back();
          continue;
        }
        if (d != ',')
          return Invalid(in_array ? "after array element" : "after object key:value pair");
        ++i_;
        SkipSpace();
        if (!in_array) {
          Status st = Key();
          if (!st.ok()) return st;
        }
        // After a comma a value has to come, so "[1,]" fails in Scalar at the bracket, and a
        // closing brace after a comma fails in Key.
        break;
      }
    }
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(s_[i_])) ++i_;
  }
  static Status Eof() { return Status::Error("unexpected end of JSON input"); }
  // Reads the byte at i_, so callers must have ruled out the end of input first.
  Status Invalid(const std::string& where) const {
    return Status::Error("invalid character " + QuoteByte(static_cast<unsigned char>(s_[i_])) +
                         " " + where);
  }

  // A member name, ":" and the white space before the value.
  Status Key() {
    if (AtEnd()) return Eof();
    if (s_[i_] != '"') return Invalid("looking for beginning of object key string");
    Status st = String();
    if (!st.ok()) return st;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (s_[i_] != ':') return Invalid("after object key");
    ++i_;
    SkipSpace();
    return Status();
  }

  Status Scalar() {
    const char c = s_[i_];
    if (c == '"') return String();
    if (c == '-' || IsDigit(c)) return Number();
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    return Invalid("looking for beginning of value");
  }

  // Starts at the opening quote and ends just past the closing one. Bytes from 0x80 up pass
  // without a check of their UTF-8; Decoder replaces malformed ones later.
  Status String() {
    ++i_;
    for (;;) {
      if (AtEnd()) return Eof();
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return Status();
      }
      if (c < 0x20) return Invalid("in string literal");
      ++i_;
      if (c != '\\') continue;
      if (AtEnd()) return Eof();
      const char e = s_[i_];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          ++i_;
          if (AtEnd()) return Eof();
          if (!IsHex(s_[i_])) return Invalid("in \\u hexadecimal character escape");
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return Invalid("in string escape code");
      }
      // Steps over the last character of the escape: the letter, or the fourth hex digit after
      // "u".
      ++i_;
    }
  }

  Status Digits(const char* where) {
    if (AtEnd()) return Eof();
    if (!IsDigit(s_[i_])) return Invalid(where);
    while (!AtEnd() && IsDigit(s_[i_])) ++i_;
    return Status();
  }

  Status Number() {
    if (s_[i_] == '-') {
      ++i_;
      if (AtEnd()) return Eof();
      if (!IsDigit(s_[i_])) return Invalid("in numeric literal");
    }
    // A leading zero stands alone. In "01" the number ends after the 0, and the 1 is then refused
    // by Scan as a character after the value.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (!AtEnd() && IsDigit(s_[i_])) ++i_;
    }
    if (!AtEnd() && s_[i_] == '.') {
      ++i_;
      Status st = Digits("after decimal point in numeric literal");
      if (!st.ok()) return st;
    }
    if (!AtEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!AtEnd() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      return Digits("in exponent of numeric literal");
    }
    return Status();
  }

  // Scalar has already matched the first letter, so the comparison starts at index 1. What follows
  // the word is left to Scan, which refuses the x of "truex".
  Status Literal(std::string_view word) {
    for (size_t k = 1; k < word.size(); ++k) {
      ++i_;
      if (AtEnd()) return Eof();
      if (s_[i_] != word[k]) {
        return Invalid("in literal " + std::string(word) + " (expecting '" + word[k] + "')");
      }
    }
    ++i_;
    return Status();
  }

  // A view, not a copy: the input must outlive the scanner.
  std::string_view s_;
  size_t i_ = 0;
};

// Builds values from input that Scanner accepted.
class Decoder {
 public:
  explicit Decoder(std::string_view s) : s_(s) {}

  // Recurses through Object and Array once per nesting level, so the stack depth is bounded by the
  // limit that Scanner enforced. The caller passes a fresh JsonValue, as only the fields of the
  // kind found are set.
  Status Value(JsonValue* v) {
    SkipSpace();
    const char c = s_[i_];
    if (c == '{') return Object(v);
    if (c == '[') return Array(v);
    if (c == '"') {
      v->kind = JsonValue::kString;
      v->text = String();
      return Status();
    }
    if (c == 't' || c == 'f') {
      v->kind = JsonValue::kBool;
      v->boolean = c == 't';
      i_ += v->boolean ? 4 : 5;
      return Status();
    }
    if (c == 'n') {
      v->kind = JsonValue::kNull;
      i_ += 4;
      return Status();
    }
    return Number(v);
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }

  Status Object(JsonValue* v) {
    v->kind = JsonValue::kObject;
    ++i_;
    SkipSpace();
    if (s_[i_] == '}') return ++i_, Status();
    for (;;) {
      SkipSpace();
      std::string key = String();
      SkipSpace();
      ++i_;  // ':'
      JsonValue member;
      Status st = Value(&member);
      if (!st.ok()) return st;
      // A repeated name keeps its last value: {"a":1,"a":2} gives 2.
      v->object.insert_or_assign(std::move(key), std::move(member));
      SkipSpace();
      // The byte here is either a comma or the closing brace, and both are consumed.
      if (s_[i_++] == '}') return Status();
    }
  }

  Status Array(JsonValue* v) {
    v->kind = JsonValue::kArray;
    ++i_;
    SkipSpace();
    if (s_[i_] == ']') return ++i_, Status();
    for (;;) {
      // The element is added first and decoded in place, which avoids moving a finished subtree.
      v->array.emplace_back();
      Status st = Value(&v->array.back());
      if (!st.ok()) return st;
      SkipSpace();
      if (s_[i_++] == ']') return Status();
    }
  }

  Status Number(JsonValue* v) {
    const size_t start = i_;
    // Taking every character that can occur in a number is enough: the scanner made sure that
    // white space, a comma, a closing bracket or the end follows.
    while (i_ < s_.size() &&
           std::string_view("+-.eE0123456789").find(s_[i_]) != std::string_view::npos) {
      ++i_;
    }
    const std::string literal(s_.substr(start, i_ - start));
    v->kind = JsonValue::kNumber;
    v->number = std::strtod(literal.c_str(), nullptr);
    // The one failure left after scanning: a literal such as 1e999 is well formed but too large
    // for a double. One too small for a double is accepted as strtod rounds it.
    if (std::isinf(v->number)) {
      return Status::Error("json: cannot unmarshal number " + literal +
                           " into a value of type float64");
    }
    return Status();
  }

  static unsigned Hex4(std::string_view s) {
    unsigned v = 0;
    for (char c : s) {
      // Setting bit 0x20 turns A-F into a-f and leaves a-f alone: 'B' becomes 'b', which gives 11.
      v = v * 16 + static_cast<unsigned>(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }

  // A string that the scanner accepted; i_ is at its opening quote.
  std::string String() {
    std::string out;
    ++i_;
    while (s_[i_] != '"') {
      if (s_[i_] != '\\') {
        char32_t cp;
        size_t len;
        // DecodeUtf8 has to set len when it returns false too, because i_ advances by it either
        // way.
        if (DecodeUtf8(s_, i_, &cp, &len)) {
          out.append(s_.substr(i_, len));
        } else {
          AppendUtf8(0xFFFD, &out);
        }
        i_ += len;
        continue;
      }
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          out += Unicode();
          break;
        // The scanner leaves only the quote, the backslash and the slash for this case, and each
        // stands for itself.
        default:
          out += e;
      }
    }
    ++i_;
    return out;
  }

  // The character of a \u escape (i_ just after the "u"), joining a
  // surrogate pair; a lone surrogate becomes U+FFFD.
  std::string Unicode() {
    char32_t cp = Hex4(s_.substr(i_, 4));
    i_ += 4;
    if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
      const char32_t low = Hex4(s_.substr(i_ + 2, 4));
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i_ += 6;
      }
    }
    if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
    std::string out;
    AppendUtf8(cp, &out);
    return out;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Appends to one shared string, so that nested values need no temporary of their own. Members
// appear in the order in which the object's container iterates.
void Encode(const JsonValue& v, std::string* out) {
  switch (v.kind) {
    case JsonValue::kNull:
      *out += "null";
      return;
    case JsonValue::kBool:
      *out += v.boolean ? "true" : "false";
      return;
    case JsonValue::kNumber:
      *out += FormatJsonNumber(v.number);
      return;
    case JsonValue::kString:
      *out += EncodeJsonString(v.text);
      return;
    case JsonValue::kArray:
      *out += '[';
      for (size_t i = 0; i < v.array.size(); ++i) {
        if (i > 0) *out += ',';
        Encode(v.array[i], out);
      }
      *out += ']';
      return;
    case JsonValue::kObject:
      *out += '{';
      for (auto it = v.object.begin(); it != v.object.end(); ++it) {
        if (it != v.object.begin()) *out += ',';
        *out += EncodeJsonString(it->first);
        *out += ':';
        Encode(it->second, out);
      }
      *out += '}';
      return;
  }
}

}  // namespace

// A syntax error leaves *value as it was. A number out of range is found only while building, so
// *value may then hold part of the document.
Status DecodeJson(std::string_view input, JsonValue* value) {
  Status status = Scanner(input).Scan();
  if (!status.ok()) return status;
  *value = JsonValue();
  return Decoder(input).Value(value);
}

std::string EncodeJson(const JsonValue& value) {
  std::string out;
  Encode(value, &out);
  return out;
}

std::string EncodeJsonString(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len;
    if (!DecodeUtf8(s, i, &cp, &len)) {
      out += "\\ufffd";
      // Moves on by a single byte, so each byte that does not begin a valid character gets its own
      // replacement.
      i += 1;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 15];
    } else if (cp == 0x2028 || cp == 0x2029) {
      // JSON allows these two separators unescaped, but older JavaScript treats them as line ends
      // inside a string literal.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
}

// Gives the shortest digits that read back as the same double, laid out as JavaScript does: plain
// decimals from 1e-6 up to but not including 1e21, an exponent outside that. v must be finite,
// since the code relies on finding an exponent in the text.
std::string FormatJsonNumber(double v) {
  // Zero is taken apart here because its magnitude would otherwise fall under the small-number
  // branch; the sign of a negative zero is kept.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(result.ptr - buf));  // [-]d[.ddd]e±XX
  const bool negative = sci[0] == '-';
  const size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e_at - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  std::string out = negative ? "-" : "";
  const double magnitude = std::fabs(v);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    // to_chars pads the exponent to two digits; going through an int drops the padding, so 1e-07
    // becomes 1e-7.
    return out + std::to_string(std::abs(exp));
  }
  // For 0.00012 the digits are "12" and exp is -4, so three zeros go between the point and the
  // digits.
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const auto int_len = static_cast<size_t>(exp) + 1;
  // A whole number is filled up with zeros: 1200 has the digits "12" and int_len 4. Otherwise the
  // point falls inside the digits, as in 123.5 with "1235" and int_len 3.
  if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0');
  return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

const char* JsonKindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::kNull:
      return "null";
    case JsonValue::kBool:
      return "bool";
    case JsonValue::kNumber:
      return "number";
    case JsonValue::kString:
      return "string";
    case JsonValue::kArray:
      return "array";
    case JsonValue::kObject:
      return "object";
  }
  // Reached only when kind holds none of the enumerators.
  return "value";
}
