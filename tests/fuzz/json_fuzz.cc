// libFuzzer target: any bytes as a history file must decode or fail with a
// message, and what decodes must encode and decode back to the same form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JsonValue value;
  if (!DecodeJson(std::string_view(reinterpret_cast<const char*>(data), size), &value).ok()) {
    return 0;
  }
  const std::string once = EncodeJson(value);
  JsonValue again;
  if (!DecodeJson(once, &again).ok() || EncodeJson(again) != once) std::abort();
  return 0;
}
