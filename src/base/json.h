// The JSON form of the update history: a decoder whose failure texts users
// see, and an encoder that writes one exact compact form.
#ifndef LAUNCHER_BASE_JSON_H_
#define LAUNCHER_BASE_JSON_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> array;
  std::map<std::string, JsonValue> object;  // keys ordered by their bytes

  static JsonValue String(std::string s) {
    JsonValue v;
    v.kind = kString;
    v.text = std::move(s);
    return v;
  }
};

// Values nested deeper than this are refused, so hostile input cannot
// exhaust the stack.
inline constexpr size_t kMaxJsonDepth = 1000;

// Checks the whole input for well-formedness, then decodes one value with
// optional white space around it. Later object members replace earlier ones
// of the same name; invalid UTF-8 in strings becomes U+FFFD. Fails with
// "unexpected end of JSON input", "invalid character 'c' <where>",
// "exceeded max depth", or, for a number beyond double precision,
// "json: cannot unmarshal number <text> into a value of type float64".
Status DecodeJson(std::string_view input, JsonValue* value);

// The compact form: no white space, object keys sorted by bytes, strings
// escaped by EncodeJsonString, numbers by FormatJsonNumber.
std::string EncodeJson(const JsonValue& value);

// A quoted JSON string with ", \, control characters, <, >, &, U+2028 and
// U+2029 escaped and every byte of invalid UTF-8 written as \ufffd.
std::string EncodeJsonString(std::string_view s);

// The shortest text that reads back as `v`; with an exponent (1e+21, 1.5e-7)
// only when |v| is below 1e-6 or at least 1e21.
std::string FormatJsonNumber(double v);

// "null", "bool", "number", "string", "array" or "object".
const char* JsonKindName(JsonValue::Kind kind);

#endif  // LAUNCHER_BASE_JSON_H_
