// Extraction into real temporary folders, from archives built in memory.
#include "install/unpack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
#include "support/zip_writer.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32_text.h"
#endif

namespace fs = std::filesystem;

namespace {

class UnzipTest : public TempDirTest {
 protected:
  Status Extract(const TestArchive& archive) {
    std::ofstream("a.zip", std::ios::binary) << BuildZip(archive);
    return UnzipApp(*FileSystem::Default(), "a.zip", kNativePathStyle);
  }

  static std::string Read(const std::string& p) {
    std::ifstream in(Utf8Path(p), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST(ModeOfTest, Table) {
  const struct {
    const char* name;
    uint8_t creator;
    uint32_t attrs;
    bool dir;
    unsigned perm;
  } cases[] = {
      {"f", 0, 0x20, false, 0666},
      {"f", 0, 0x21, false, 0444},
      {"d", 0, 0x10, true, 0777},
      {"d/", 0, 0, true, 0777},
      {"f", 3, 0100755u << 16, false, 0755},
      {"d", 3, 040755u << 16, true, 0755},
      {"l", 3, 0120777u << 16, false, 0777},
      {"f", 19, 0100600u << 16, false, 0600},
      {"d/", 10, 0, true, 0},
      {"f", 10, 0x10, false, 0},
      {"f", 11, 0x10, true, 0777},
      {"f", 14, 0x01, false, 0444},
  };
  for (const auto& c : cases) {
    ZipEntry e;
    e.name = c.name;
    e.creator = c.creator;
    e.external_attrs = c.attrs;
    const EntryMode m = ModeOf(e);
    EXPECT_EQ(m.directory, c.dir) << c.name << " " << int(c.creator) << " " << c.attrs;
    EXPECT_EQ(m.permissions, c.perm) << c.name << " " << int(c.creator) << " " << c.attrs;
  }
}

TEST_F(UnzipTest, ExtractsFilesAndDirectories) {
  TestArchive a;
  a.entries = {
      {.name = "bin/", .creator = 3, .external_attrs = 040755u << 16},
      {.name = "bin/app", .data = "#!/bin/sh\n", .external_attrs = 0100755u << 16},
      {.name = "deep/er/file.txt", .data = std::string(100000, 'x'), .method = 8},
      {.name = "dosdir", .creator = 0, .external_attrs = 0x10},
      {.name = "ro.txt", .data = "r", .creator = 0, .external_attrs = 0x01},
      {.name = "link", .data = "target/path", .external_attrs = 0120777u << 16},
      {.name = "dup", .data = "first"},
      {.name = "./x//y/../z.txt", .data = "z"},
      {.name = "/abs.txt", .data = "a"},
      {.name = "desc.txt", .data = std::string(70000, 'd'), .method = 8, .descriptor = true},
      {.name = "nosig.txt", .data = "n", .descriptor = true, .descriptor_signature = false},
      {.name = "big64.txt", .data = "sixty-four", .method = 8, .zip64 = true},
      {.name = "dup", .data = "second"},
      {.name = "bad\xff\xfename", .data = "b"},
      {.name = "\\\\srv\\share\\x", .data = "s"},
  };
  a.zip64_end = true;
  ASSERT_EQ(Extract(a).message(), "");
  EXPECT_EQ(Read("bin/app"), "#!/bin/sh\n");
#ifndef _WIN32
  EXPECT_EQ(fs::status("bin/app").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
#endif
  EXPECT_EQ(Read("deep/er/file.txt"), std::string(100000, 'x'));
  EXPECT_TRUE(fs::is_directory("dosdir"));
  EXPECT_TRUE((fs::status("ro.txt").permissions() & fs::perms::owner_write) != fs::perms::none);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("link")));
  EXPECT_EQ(Read("link"), "target/path");
  EXPECT_EQ(Read("dup"), "second");
  EXPECT_EQ(Read("x/z.txt"), "z");
  EXPECT_EQ(Read("abs.txt"), "a");
  EXPECT_EQ(Read("desc.txt"), std::string(70000, 'd'));
  EXPECT_EQ(Read("nosig.txt"), "n");
  EXPECT_EQ(Read("big64.txt"), "sixty-four");
  EXPECT_EQ(Read("bad\uFFFD\uFFFDname"), "b");
  EXPECT_EQ(Read("srv/share/x"), "s");
}

TEST_F(UnzipTest, RewritesReadOnlyFilesOfAnEarlierRun) {
  TestArchive a;
  a.entries = {{.name = "ro.txt", .data = "one", .creator = 0, .external_attrs = 0x01}};
  ASSERT_TRUE(Extract(a).ok());
  a.entries[0].data = "two";
  ASSERT_TRUE(Extract(a).ok());
  EXPECT_EQ(Read("ro.txt"), "two");
}

TEST_F(UnzipTest, RefusesEntriesOutsideTheDestination) {
  for (const char* name : {"../x", "a/../../x", "C:/x", "C:x", "..\\x", "c:\\x"}) {
    TestArchive a;
    a.entries = {{.name = name, .data = "evil"}};
    const Status st = Extract(a);
    EXPECT_FALSE(st.ok()) << name;
    EXPECT_NE(st.message().find(name), std::string::npos) << st.message();
  }
  EXPECT_FALSE(fs::exists(root_.parent_path() / "x"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(UnzipTest, NamesWindowsCannotTakeAreRefusedThereOnly) {
  for (const char* name : {"CON", "nul.txt", "sub/CON.ini", "Aux .log", "1:x", "a.txt:s"}) {
    TestArchive a;
    a.entries = {{.name = "ok.txt", .data = "ok"}, {.name = name, .data = "x"}};
    std::ofstream("a.zip", std::ios::binary) << BuildZip(a);
    const Status st = UnzipApp(*FileSystem::Default(), "a.zip", PathStyle::kWindows);
    EXPECT_EQ(st.message().rfind("zip: entry \"" + std::string(name) + "\": ", 0), 0u)
        << st.message();
    if (kNativePathStyle == PathStyle::kPosix) {
      // Here they are ordinary names.
      EXPECT_TRUE(UnzipApp(*FileSystem::Default(), "a.zip", PathStyle::kPosix).ok()) << name;
      EXPECT_EQ(Read(name), "x") << name;
    }
  }
}

TEST_F(UnzipTest, BrokenArchives) {
  TestEntry ok_entry{.name = "ok.txt", .data = "fine"};
  const std::string good = BuildZip(TestArchive{{ok_entry}});
  auto archive = [](std::vector<TestEntry> entries) { return BuildZip(TestArchive{entries}); };
  std::string bad_local = good;
  bad_local[0] = 'Q';
  std::string bad_central = good;
  bad_central[good.find("PK\x01\x02")] = 'Q';
  std::string corrupt_deflate =
      archive({{.name = "c", .data = std::string(1000, 'c'), .method = 8}});
  corrupt_deflate[30 + 1] = '\xff';
  corrupt_deflate[30 + 2] = '\xff';
  // A directory whose one record starts in the last bytes of the file.
  std::string truncated_directory =
      BuildZip(TestArchive{.entries = {ok_entry}, .comment = std::string("PK\x01\x02xx", 6)});
  const uint32_t record_at = static_cast<uint32_t>(truncated_directory.size() - 6);
  for (int i = 0; i < 4; ++i) {
    truncated_directory[truncated_directory.size() - 28 + 16 + i] =
        static_cast<char>(record_at >> (8 * i));
  }
  const struct {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"not a zip", "hello, world", "zip: not a valid zip file"},
      {"empty file", "", "zip: not a valid zip file"},
      {"bad local header", bad_local, "zip: not a valid zip file"},
      {"bad central record", bad_central, "zip: not a valid zip file"},
      {"comment past the end", good.substr(0, good.size() - 2) + std::string("\x10\x00", 2),
       "zip: invalid comment length"},
      {"truncated directory", truncated_directory, "unexpected EOF"},
      {"count mismatch", BuildZip(TestArchive{.entries = {ok_entry}, .declared_count = 2}),
       "zip: not a valid zip file"},
      {"impossible count", BuildZip(TestArchive{.entries = {ok_entry}, .declared_count = 60000}),
       "zip: the table of contents declares 60000 files, impossible in an archive of "},
      {"unsupported method", archive({{.name = "m", .data = "x", .method = 12}}),
       "zip: unsupported compression algorithm"},
      {"crc mismatch", archive({{.name = "k", .data = "x", .crc = 1234}}), "zip: checksum error"},
      {"descriptor crc mismatch",
       archive({{.name = "k", .data = "x", .descriptor = true, .descriptor_crc = 1}}),
       "zip: checksum error"},
      {"size too small", archive({{.name = "s", .data = "abc", .usize = 2}}), "unexpected EOF"},
      {"size too large", archive({{.name = "s", .data = "abc", .usize = 4}}), "unexpected EOF"},
      {"corrupt deflate", corrupt_deflate, "flate: corrupt input before offset"},
      {"entries sharing data",
       archive({{.name = "one", .data = "x"}, {.name = "two", .data = "y", .local_offset = 0}}),
       "zip: entry \"two\" overlaps another entry"},
      {"data over the directory", archive({{.name = "long", .data = "x", .csize = 500}}),
       "zip: entry \"long\" overlaps the central directory"},
  };
  for (const auto& c : cases) {
    std::ofstream("a.zip", std::ios::binary | std::ios::trunc) << c.bytes;
    const Status st = UnzipApp(*FileSystem::Default(), "a.zip", kNativePathStyle);
    EXPECT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.message().starts_with(c.want)) << c.name << ": " << st.message();
    // Refused before anything is written.
    if (c.want.starts_with("zip: entry")) {
      EXPECT_FALSE(fs::exists("one")) << c.name;
    }
  }
}

// Entries before a failure are new; the failing one keeps its old content
// whole; nothing of the new file is left over.
TEST_F(UnzipTest, ChecksumFailureKeepsTheFailingFileOld) {
  std::ofstream("second.txt") << "old";
  TestArchive a;
  a.entries = {{.name = "first.txt", .data = "1"},
               {.name = "second.txt", .data = "22", .crc = 7},
               {.name = "third.txt", .data = "3"}};
  EXPECT_EQ(Extract(a).message(), "zip: checksum error");
  EXPECT_EQ(Read("first.txt"), "1");
  EXPECT_EQ(Read("second.txt"), "old");
  EXPECT_FALSE(fs::exists("third.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 3);
}

// Texts as the system gives them: on Windows asked for at run time.
TEST_F(UnzipTest, FileSystemFailures) {
#ifdef _WIN32
  const std::string not_a_folder = SystemErrorText(ERROR_PATH_NOT_FOUND),
                    no_file = SystemErrorText(ERROR_FILE_NOT_FOUND);
#else
  const std::string not_a_folder = "Not a directory", no_file = "No such file or directory";
#endif
  fs::create_directories("isdir");
  std::ofstream("afile") << "x";
  TestArchive a;
  a.entries = {{.name = "isdir", .data = "x"}};
  EXPECT_EQ(Extract(a).message(), "open isdir: is a directory");
  a.entries = {{.name = "afile/", .creator = 3, .external_attrs = 040755u << 16},
               {.name = "afile/inner.txt", .data = "x"}};
  EXPECT_EQ(Extract(a).message(), "mkdir afile: " + not_a_folder);
  EXPECT_EQ(UnzipApp(*FileSystem::Default(), "missing.zip", kNativePathStyle).message(),
            "open missing.zip: " + no_file);
}

#ifndef _WIN32
// Folders are made one after another, not by recursion: a path nested far
// deeper than the system allows ends in a plain mkdir failure. (Windows
// takes paths of up to 32,767 characters, thousands of folders; Wine makes
// them too slowly for a unit test, and the code is the same.)
TEST_F(UnzipTest, DeepPathFailsCleanly) {
  std::string deep;
  for (int i = 0; i < 30000; ++i) deep += "a/";
  TestArchive a;
  a.entries = {{.name = "a/a/ok.txt", .data = "x"}, {.name = deep + "f", .data = "x"}};
  const Status st = Extract(a);
  EXPECT_TRUE(st.message().starts_with("mkdir a/a/a/")) << st.message().substr(0, 80);
  EXPECT_TRUE(st.message().ends_with(": File name too long")) << st.message().substr(0, 80);
  EXPECT_EQ(Read("a/a/ok.txt"), "x");
}
#endif

TEST_F(UnzipTest, EmptyArchiveWritesNothing) {
  ASSERT_TRUE(Extract(TestArchive{}).ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

}  // namespace
