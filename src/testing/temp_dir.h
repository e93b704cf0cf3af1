// A fixture that runs each test inside a fresh temporary folder and removes
// it afterwards.
#ifndef LAUNCHER_TESTING_TEMP_DIR_H_
#define LAUNCHER_TESTING_TEMP_DIR_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/launcher_test.XXXXXX";
    root_ = mkdtemp(tmpl);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path root_;

 private:
  std::filesystem::path old_cwd_;
};

#endif  // LAUNCHER_TESTING_TEMP_DIR_H_
