#include "transfer/release_stage.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace {

std::unique_ptr<ReplacementFile> NewFile(FakeFileSystem& fs, const std::string& target,
                                         const std::string& content) {
  std::unique_ptr<ReplacementFile> file;
  EXPECT_TRUE(fs.CreateReplacement(target, ReplaceOptions{}, &file).ok());
  EXPECT_TRUE(file->WriteAt(0, content).ok());
  return file;
}

// Held files replace their targets together, in the order they came, and
// only when the release was not refused; a target held twice takes the
// later file; the watch list is read as it will be.
TEST(ReleaseStageTest, HeldFilesGoInTogetherOrNotAtAll) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "installed");
    FakeFileSystem fs;
    fs.files = {{"a", "old a"}, {"w", "old w"}};
    Manifest manifest;
    manifest.objects["a"] = ManifestObject{5, std::string(32, 'x')};
    ReleaseStage release(manifest);
    EXPECT_NE(release.Expected("a"), nullptr);
    EXPECT_EQ(release.Expected("b"), nullptr);
    release.Hold("w", "w", NewFile(fs, "w", "first"));
    release.Hold("a", "a", NewFile(fs, "a", "new a"));
    release.Hold("w", "w", NewFile(fs, "w", "new w\nline"));
    Status read;
    std::string contents;
    EXPECT_TRUE(release.ReadHeld("w", 1 << 20, &read, &contents));
    EXPECT_TRUE(read.ok());
    EXPECT_EQ(contents, "new w\nline");
    EXPECT_TRUE(release.ReadHeld("w", 4, &read, &contents));
    EXPECT_FALSE(read.ok());
    EXPECT_FALSE(release.ReadHeld("other", 1 << 20, &read, &contents));
    EXPECT_TRUE(fs.commits.empty());
    if (refused) {
      release.Refuse("first reason");
      release.Refuse("second reason");
      EXPECT_EQ(release.refusal().value_or(""), "first reason");
    }
    EXPECT_TRUE(release.Install().empty());
    if (refused) {
      EXPECT_TRUE(fs.commits.empty());
      EXPECT_EQ(fs.files["a"], "old a");
    } else {
      EXPECT_EQ(fs.commits, (std::vector<std::string>{"a", "w"}));
      EXPECT_EQ(fs.files["a"], "new a");
      EXPECT_EQ(fs.files["w"], "new w\nline");
    }
  }
}

// A file that cannot be put in place is told with its key; the others go in.
TEST(ReleaseStageTest, AFailedReplacementIsTold) {
  FakeFileSystem fs;
  ReleaseStage release(Manifest{});
  release.Hold("a", "a", NewFile(fs, "a", "new a"));
  release.Hold("b", "b", NewFile(fs, "b", "new b"));
  fs.steps_left = 1;  // killed after the first commit: the second fails
  const std::vector<ReleaseStage::Missed> missed = release.Install();
  ASSERT_EQ(missed.size(), 1u);
  EXPECT_EQ(missed[0].key, "b");
  EXPECT_EQ(fs.files["a"], "new a");
  EXPECT_EQ(fs.files.count("b"), 0u);
}

}  // namespace
