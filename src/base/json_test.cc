/*
 * Runs the JSON decoder and encoder on fixed inputs and compares the exact text that comes out.
 * Inputs that must fail are compared by message; inputs that must succeed are decoded and encoded
 * again, so one row covers both directions. Separate tests give the encoder raw invalid UTF-8 and
 * take nesting up to its limit.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace {

// An accepted input gives "<ok>", which no row expects, so it shows up as an ordinary mismatch.
std::string DecodeError(const std::string& input) {
  JsonValue v;
  const Status status = DecodeJson(input, &v);
  return status.ok() ? "<ok>" : status.message();
}

TEST(DecodeJsonTest, FailureTexts) {
  // Input that ends early and a wrong character fail differently: "fals" is an unexpected end,
  // while "falsy" names the 'y' and the 'e' wanted in its place. A byte outside ASCII is reported
  // as the character with that number, so 0xEF, the first byte of a byte order mark, reads 'ï'.
  const struct {
    // A std::string can hold the NUL byte of one row. That row passes its length, 8, because
    // construction from the bare literal would stop at the NUL.
    std::string input, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{\"a\":\"b\"", "unexpected end of JSON input"},
      {"{\"a\":tr", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{\"a\nb\":1}", "invalid character '\\n' in string literal"},
      {std::string("{\"a\0\":1}", 8), "invalid character '\\x00' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"1Ex", "invalid character 'x' in exponent of numeric literal"},
      {"tRue", "invalid character 'R' in literal true (expecting 'r')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"fals", "unexpected end of JSON input"},
      {"falsy", "invalid character 'y' in literal false (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
      {"{\"a\":1e400}", "json: cannot unmarshal number 1e400 into a value of type float64"},
      {"[-1e400]", "json: cannot unmarshal number -1e400 into a value of type float64"},
      {std::string(1001, '['), "exceeded max depth"},
      {"[1e400", "unexpected end of JSON input"},  // well-formedness is checked first
      {std::string(8 << 20, ' ') + "\r\n", "unexpected end of JSON input"},
      {"{\"a\":\"b\"}" + std::string(8 << 20, '\n') + "x",
       "invalid character 'x' after top-level value"},
  };
  // The row of 1001 brackets is one past kMaxJsonDepth. The rows with 8 MiB of white space check
  // that what follows a very long run is still reported correctly.
  for (const auto& c : cases) EXPECT_EQ(DecodeError(c.input), c.want) << c.input;
}

TEST(DecodeJsonTest, ValuesSurviveARoundTrip) {
  // Keys sort by byte, so "a/b" comes before "a0" ('/' is 0x2F, '0' is 0x30). 9007199254740993 is
  // 2^53 + 1, which no double holds, and comes back as ...992. Too small a number, 1e-400, becomes
  // 0, whereas 1e400 is an error.
  const struct {
    std::string input, want;
  } cases[] = {
      {" {\r\n \"b\" : [1.50, 1E2, true, false, null],\n \"a\": {\"z\":1, \"y\":{}}\n} ",
       "{\"a\":{\"y\":{},\"z\":1},\"b\":[1.5,100,true,false,null]}"},
      {"{\"k\":1,\"k\":2}", "{\"k\":2}"},
      {"{\"B\":0,\"a0\":0,\"a/b\":0,\"a\":0}", "{\"B\":0,\"a\":0,\"a/b\":0,\"a0\":0}"},
      {"{\"\\u00e9\\ud83d\\ude00\\ud800x\\/\":\"\\\"\\\\\\b\\f\\n\\r\\t\"}",
       "{\"é😀\ufffdx/\":\"\\\"\\\\\\u0008\\u000c\\n\\r\\t\"}"},
      {"[\"\xff\xe3\x81\"]", "[\"\ufffd\ufffd\ufffd\"]"},
      {"[\"<&>\u2028\u2029\x7f\"]", "[\"\\u003c\\u0026\\u003e\\u2028\\u2029\x7f\"]"},
      {"[1e21,1e20,0.0000001,0.000001,-0.0,123456789012345678901234,1e-400]",
       "[1e+21,100000000000000000000,1e-7,0.000001,-0,1.2345678901234569e+23,0]"},
      {"[1.5e-7,-2.5,9007199254740993]", "[1.5e-7,-2.5,9007199254740992]"},
  };
  for (const auto& c : cases) {
    JsonValue v;
    // An assertion, not an expectation: after a failed decode there is no value worth encoding, so
    // the test ends here.
    ASSERT_TRUE(DecodeJson(c.input, &v).ok()) << c.input;
    EXPECT_EQ(EncodeJson(v), c.want) << c.input;
  }
}

TEST(EncodeJsonStringTest, InvalidBytesBecomeReplacementEscapes) {
  // The literal is split because a hex escape takes in every hex digit after it, and 'b' is one.
  // ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids, so each of its three bytes
  // gets its own escape.
  EXPECT_EQ(EncodeJsonString("a\xff\xe3\x81"
                             "b\xed\xa0\x80"),
            "\"a\\ufffd\\ufffd\\ufffdb\\ufffd\\ufffd\\ufffd\"");
}

TEST(DecodeJsonTest, DeepButBoundedNesting) {
  // Exactly kMaxJsonDepth levels, the deepest input accepted.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  JsonValue v;
  EXPECT_TRUE(DecodeJson(deep, &v).ok());
  EXPECT_EQ(EncodeJson(v), deep);
}

}  // namespace
