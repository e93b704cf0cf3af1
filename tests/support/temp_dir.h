// A fixture that runs each test inside a fresh temporary folder and removes
// it afterwards.
#ifndef LAUNCHER_SUPPORT_TEMP_DIR_H_
#define LAUNCHER_SUPPORT_TEMP_DIR_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "platform/file_system.h"

// A path from UTF-8 text on every platform (a plain char path is taken in
// the system's code page on Windows).
inline std::filesystem::path Utf8Path(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      root_ =
          std::filesystem::temp_directory_path() / ("launcher_test." + std::to_string(random()));
      if (std::filesystem::create_directory(root_)) break;
    }
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
  }
  void TearDown() override {
    // Flushes still running in the background hold their files open.
    FileSystem::Default()->SyncTree(".");
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path root_;

 private:
  std::filesystem::path old_cwd_;
};

#endif  // LAUNCHER_SUPPORT_TEMP_DIR_H_
