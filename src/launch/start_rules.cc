#include "launch/start_rules.h"

#include "base/text.h"

std::vector<std::string> SplitArg0(std::string_view arg0, PathStyle style) {
  return SplitAll(arg0, std::string_view(style == PathStyle::kWindows ? "\\" : "/"));
}

bool StaysInInheritedDir(std::string_view arg0) {
  return arg0.find("Temp") != std::string_view::npos;
}

std::string WorkDirFromArgx(const std::vector<std::string>& argx, PathStyle style) {
  // The last element is the program's own file name, even when it is the only one.
  if (argx.size() < 2) return "";
  std::string path = argx[0];
  for (size_t i = 1; i + 1 < argx.size(); ++i) {
    if (argx[i] == "bin") continue;
    path += PathSeparator(style);
    path += argx[i];
  }
  return path;
}

std::string ConfigFileName(std::string_view program_file, std::string_view arg1) {
  const std::string_view base =
      arg1.empty() ? program_file.substr(0, program_file.find('.')) : arg1;
  return "$" + std::string(base) + ".ini";
}
