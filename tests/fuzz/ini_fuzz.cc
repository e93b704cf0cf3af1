// libFuzzer target: any bytes as a configuration file must parse or fail,
// and every key of every section must expand, without crashing or hanging.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ConfigDocument doc;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!ParseConfigText(text, &doc).ok()) return 0;
  for (const auto& [name, section] : doc.sections) {
    for (const auto& [key, value] : section.values) SettingText(doc, section, key);
  }
  return 0;
}
