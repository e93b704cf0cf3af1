/*
 * Runs SweepKept over an in-memory disk, once for each row of a table, and checks whether the kept
 * file and its record survive. A row sets up the kept file, perhaps its record, another run's hold
 * on the file and the set of wanted keys. A file that belongs to no transfer must be there after
 * every row.
 */
#include "update/resume.h"

#include <gtest/gtest.h>

#include "testing/fakes.h"

namespace {

// Fixed, so that the ages in the table are exact: kNow - 8 * 86400 is eight days back, past the
// seven the row names.
constexpr int64_t kNow = 1800000000;

// The 10 bytes in parts of 5 make two parts, hence two entries in done, and match the ten bytes
// the test stores as the kept file.
ResumeRecord RecordOf(const std::string& key, const std::string& folder, int64_t started) {
  ResumeRecord r;
  r.key = key;
  r.etag = "\"e1\"";
  r.size = 10;
  r.part_size = 5;
  r.started = started;
  r.file = folder + KeptFileName(key);
  r.done = {true, false};
  return r;
}

// What the sweep leaves of kept files and their records.
TEST(SweepKeptTest, Table) {
  const struct {
    const char* name;
    std::string key, folder;
    bool record;          // a record of the key stands beside the kept file
    int64_t started;      // when its transfer began
    bool wanted;          // this run fetched the key
    bool held;            // another run holds the kept file
    bool garbage_record;  // the record does not read
    bool stays;
  } cases[] = {
      {"fetched this run", "a.bin", "", true, kNow - 60, true, false, false, true},
      {"not fetched this run", "a.bin", "", true, kNow - 60, false, false, false, false},
      {"begun over 7 days ago", "a.bin", "", true, kNow - 8 * 86400, true, false, false, false},
      {"begun in the future", "a.bin", "", true, kNow + 2 * 86400, true, false, false, false},
      {"no record", "a.bin", "", false, 0, true, false, false, false},
      {"no record, in a key's folder", "d/a.bin", "d/", false, 0, true, false, false, false},
      {"a record that does not read", "a.bin", "", true, kNow, true, false, true, false},
      {"no record, held by another run", "a.bin", "", false, 0, true, true, false, true},
      {"not fetched, held by another run", "a.bin", "", true, kNow, false, true, false, true},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    const std::string kept = c.folder + KeptFileName(c.key);
    const std::string record = RecordPath(c.key, PathStyle::kPosix);
    fs.files[kept] = "0123456789";
    fs.files["other.txt"] = "not ours";
    if (c.record) {
      // The garbage is JSON cut off after a key, so decoding it has to fail.
      fs.files[record] =
          c.garbage_record ? "{\"key\":" : EncodeRecord(RecordOf(c.key, c.folder, c.started));
    }
    if (c.held) fs.held.insert(kept);
    std::set<std::string> wanted;
    if (c.wanted) wanted.insert(c.key);
    SweepKept(fs, PathStyle::kPosix, wanted, kNow);
    EXPECT_EQ(fs.files.count(kept), c.stays ? 1u : 0u) << c.name;
    // The record shares the file's fate, except that a row without one expects none even when the
    // file stays.
    EXPECT_EQ(fs.files.count(record), c.stays && c.record ? 1u : 0u) << c.name;
    EXPECT_EQ(fs.files.count("other.txt"), 1u) << c.name;
  }
}

}  // namespace
