/*
 * Tests the text form of a record and the sweep of kept transfers. The refusals start from a
 * sample that decodes and change one field of it, so a refusal can be laid to that change. The
 * sweep runs a table of cases, each on a fresh fake file system and at a fixed time, and then
 * looks at which files are left.
 */
#include "transfer/resume.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/fakes.h"

namespace {

// 11 MiB in parts of 5 MiB makes two full parts and one of 1 MiB, so `done` has three bits, which
// encode as "a".
ResumeRecord SampleRecord() {
  ResumeRecord r;
  r.key = "app/big.zip";
  r.etag = "\"abc-3\"";
  r.size = 11 * 1024 * 1024;
  r.part_size = 5 * 1024 * 1024;
  r.started = 1765000000;
  r.file = "app/" + KeptFileName(r.key);
  r.done = {true, false, true};
  return r;
}

TEST(ResumeRecordTest, RoundTripsAndRefusesWhatIsNotOurs) {
  const ResumeRecord r = SampleRecord();
  EXPECT_EQ(KeptFileName("app/big.zip").size(), std::string(".launcher-resume-.part").size() + 32);
  ResumeRecord back;
  ASSERT_TRUE(DecodeRecord(EncodeRecord(r), &back));
  EXPECT_EQ(back.key, r.key);
  EXPECT_EQ(back.etag, r.etag);
  EXPECT_EQ(back.size, r.size);
  EXPECT_EQ(back.started, r.started);
  EXPECT_EQ(back.file, r.file);
  EXPECT_EQ(back.done, r.done);

  // Tripling the size gives 33 MiB, so 7 parts and 2 digits where one was written; five bits write
  // 2 digits where one is due. Both fail on the length of the text.
  const struct {
    const char* name;
    std::function<void(ResumeRecord&)> change;
  } bad[] = {
      {"a file that is not the key's", [](ResumeRecord& x) { x.file = "app/other.part"; }},
      {"a file outside", [](ResumeRecord& x) { x.file = "../" + KeptFileName(x.key); }},
      {"another key's file", [](ResumeRecord& x) { x.key = "other"; }},
      {"bits for fewer parts than the size has", [](ResumeRecord& x) { x.size *= 3; }},
      {"bits for more parts than the size has", [](ResumeRecord& x) { x.done.resize(5); }},
      {"no size", [](ResumeRecord& x) { x.size = 0; }},
      {"no ETag", [](ResumeRecord& x) { x.etag.clear(); }},
  };
  for (const auto& c : bad) {
    ResumeRecord x = SampleRecord();
    c.change(x);
    EXPECT_FALSE(DecodeRecord(EncodeRecord(x), &back)) << c.name;
  }
  for (const char* text : {"", "[]", "{}", "{\"key\":1}", "null"}) {
    EXPECT_FALSE(DecodeRecord(text, &back)) << text;
  }
  // A bit set past the last part.
  std::string text = EncodeRecord(r);
  // "a" is 1010 and "b" is 1011: the added bit stands for a fourth part, which a record of three
  // parts does not have.
  text.replace(text.find("\"done\":\"a\""), 10, "\"done\":\"b\"");
  EXPECT_FALSE(DecodeRecord(text, &back));
}

constexpr int64_t kNow = 1800000000;

// 10 bytes in parts of 5 make two parts, hence two bits. The record must decode, or the sweep
// would remove the file for a reason other than the one under test.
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
      // Cut off after the first field's name, so that it is not valid JSON.
      fs.files[record] =
          c.garbage_record ? "{\"key\":" : EncodeRecord(RecordOf(c.key, c.folder, c.started));
    }
    // With the kept file's removal refused, a record that names it must stay as well.
    if (c.held) fs.held.insert(kept);
    std::set<std::string> wanted;
    if (c.wanted) wanted.insert(c.key);
    SweepKept(fs, PathStyle::kPosix, wanted, kNow);
    EXPECT_EQ(fs.files.count(kept), c.stays ? 1u : 0u) << c.name;
    // A record shares the fate of its file; where none was written the count is 0 even if the file
    // stays.
    EXPECT_EQ(fs.files.count(record), c.stays && c.record ? 1u : 0u) << c.name;
    // Its name does not have the form of a kept file, so no sweep may touch it.
    EXPECT_EQ(fs.files.count("other.txt"), 1u) << c.name;
  }
}

}  // namespace
