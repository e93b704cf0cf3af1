#include "transfer/archive_delta.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>

#include "base/codec.h"
#include "base/crc.h"
#include "s3/digest.h"
#include "support/fakes.h"
#include "support/zip_writer.h"
#include "transfer/resume.h"

namespace {

// Entries laid one after another from offset 0: {name, data size, version}.
// A stretch is a 30-byte local header, the name and the data; an entry's
// directory record is its name and version.
struct Stretch {
  std::string name;
  uint64_t size;
  int version = 1;
};

// A table of entries made by hand; copies share the names and records.
struct HandEntries : EntryTable {
  size_t size() const override { return list.size(); }
  ZipEntry at(size_t i) const override { return list[i]; }
  std::string_view Keep(std::string text) { return storage->emplace_back(std::move(text)); }

  std::vector<ZipEntry> list;
  std::shared_ptr<std::deque<std::string>> storage = std::make_shared<std::deque<std::string>>();
};

HandEntries Layout(const std::vector<Stretch>& specs, uint64_t* directory, uint64_t start = 0) {
  HandEntries entries;
  uint64_t at = start;
  for (const Stretch& s : specs) {
    ZipEntry e;
    e.name = entries.Keep(s.name);
    e.compressed_size = s.size;
    e.local_header_offset = at;
    e.record = entries.Keep(s.name + "#" + std::to_string(s.version));
    at += 30 + s.name.size() + s.size;
    entries.list.push_back(e);
  }
  *directory = at;
  return entries;
}

DeltaRules Rules(uint64_t merge_gap, uint64_t max_fetch) {
  DeltaRules rules;
  rules.merge_gap = merge_gap;
  rules.max_fetch = max_fetch;
  return rules;
}

std::string Describe(const DeltaPlan& plan) {
  std::string out;
  for (const DeltaSegment& s : plan.segments) {
    out += (s.from_old ? "old " + std::to_string(s.old_start) + ":" : std::string("get ")) +
           std::to_string(s.start) + "+" + std::to_string(s.length) + "; ";
  }
  return out;
}

TEST(PlanDeltaTest, UnchangedEntriesComeFromThePreviousCopy) {
  // Each stretch is 31 + size bytes (one-letter names).
  const std::vector<Stretch> old = {{"a", 969}, {"b", 1969}, {"c", 969}, {"d", 969}};
  const struct {
    const char* name;
    std::vector<Stretch> now;
    std::string want;
    uint64_t fetched;
  } cases[] = {
      {"unchanged", old, "old 0:0+5000; ", 0},
      {"one changed",
       {{"a", 969}, {"b", 1969, 2}, {"c", 969}, {"d", 969}},
       "old 0:0+1000; get 1000+2000; old 3000:3000+2000; ",
       2000},
      {"one grown",
       {{"a", 969}, {"b", 2969, 2}, {"c", 969}, {"d", 969}},
       "old 0:0+1000; get 1000+3000; old 3000:4000+2000; ",
       3000},
      {"one added at the end",
       {{"a", 969}, {"b", 1969}, {"c", 969}, {"d", 969}, {"e", 69}},
       "old 0:0+5000; get 5000+100; ",
       100},
      {"one removed",
       {{"a", 969}, {"c", 969}, {"d", 969}},
       "old 0:0+1000; old 3000:1000+2000; ",
       0},
      {"reordered",
       {{"d", 969}, {"c", 969}, {"b", 1969}, {"a", 969}},
       "old 4000:0+1000; old 3000:1000+1000; old 1000:2000+2000; old 0:4000+1000; ",
       0},
      {"renamed",
       {{"a", 969}, {"B", 1969}, {"c", 969}, {"d", 969}},
       "old 0:0+1000; get 1000+2000; old 3000:3000+2000; ",
       2000},
      // The record matches but the stretch is longer (another local extra).
      {"same record, longer stretch",
       {{"a", 969}, {"b", 1979}, {"c", 969}, {"d", 969}},
       "old 0:0+1000; get 1000+2010; old 3000:3010+2000; ",
       2010},
  };
  for (const auto& c : cases) {
    uint64_t old_dir, new_dir;
    const HandEntries before = Layout(old, &old_dir), after = Layout(c.now, &new_dir);
    DeltaPlan plan;
    ASSERT_TRUE(PlanDelta(before, old_dir, after, new_dir, Rules(0, 1 << 20), &plan)) << c.name;
    EXPECT_EQ(Describe(plan), c.want) << c.name;
    EXPECT_EQ(plan.fetched, c.fetched) << c.name;
  }
}

TEST(PlanDeltaTest, MergesShortCopiesSplitsLongFetchesAndDistrustsDoubles) {
  uint64_t old_dir, new_dir;
  const auto before = Layout({{"a", 969}, {"b", 69}, {"c", 969}, {"d", 969}}, &old_dir);
  // "b" (100 bytes) between two changed entries is fetched with them; the
  // fetch is cut in pieces of at most 700 bytes.
  const auto after = Layout({{"a", 969, 2}, {"b", 69}, {"c", 969, 2}, {"d", 969}}, &new_dir);
  DeltaPlan plan;
  ASSERT_TRUE(PlanDelta(before, old_dir, after, new_dir, Rules(128, 700), &plan));
  EXPECT_EQ(Describe(plan), "get 0+700; get 700+700; get 1400+700; old 2100:2100+1000; ");
  EXPECT_EQ(plan.fetched, 2100u);
  // A name held twice in the previous copy matches nothing.
  const auto doubled = Layout({{"a", 969}, {"a", 969}}, &old_dir);
  const auto single = Layout({{"a", 969}}, &new_dir);
  ASSERT_TRUE(PlanDelta(doubled, old_dir, single, new_dir, Rules(0, 1 << 20), &plan));
  EXPECT_EQ(Describe(plan), "get 0+1000; ");
  // A local header with times of its own is fetched, the data copied.
  auto timed = Layout({{"a", 969}, {"b", 969}}, &old_dir);
  for (ZipEntry& e : timed.list) {
    e.local_times = true;
    e.data_offset = e.local_header_offset + 31;
  }
  ASSERT_TRUE(PlanDelta(timed, old_dir, timed, old_dir, Rules(0, 1 << 20), &plan));
  EXPECT_EQ(Describe(plan), "get 0+31; old 31:31+969; get 1000+31; old 1031:1031+969; ");
  // Bytes before the first entry (a stub) are fetched.
  const auto shifted = Layout({{"a", 969}}, &new_dir, 500);
  ASSERT_TRUE(PlanDelta(single, 1000, shifted, new_dir, Rules(0, 1 << 20), &plan));
  EXPECT_EQ(Describe(plan), "get 0+500; old 0:500+1000; ");
}

// A previous local header that does not agree with its record is fetched;
// with nothing to check the result against, every local header and
// descriptor is, and only the entries' data (checked by its CRC-32) is
// copied.
TEST(PlanDeltaTest, LocalHeadersTakenOnlyWhenTheyCanBeTrusted) {
  uint64_t dir;
  auto entries = Layout({{"a", 969}, {"b", 959}}, &dir);
  for (ZipEntry& e : entries.list) e.data_offset = e.local_header_offset + 31;
  entries.list[1].compressed_size = 949;  // a 10-byte descriptor follows
  DeltaPlan plan;
  DeltaRules rules = Rules(0, 1 << 20);
  rules.old_headers_agree = {true, false};
  ASSERT_TRUE(PlanDelta(entries, dir, entries, dir, rules, &plan));
  EXPECT_EQ(Describe(plan), "old 0:0+1000; get 1000+31; old 1031:1031+959; ");
  rules.old_headers_agree.clear();
  rules.checked_whole = false;
  ASSERT_TRUE(PlanDelta(entries, dir, entries, dir, rules, &plan));
  EXPECT_EQ(Describe(plan),
            "get 0+31; old 31:31+969; get 1000+31; old 1031:1031+949; get 1980+10; ");
  EXPECT_EQ(plan.reused.size(), 2u);
  // A header whose length is unknown: the whole stretch is fetched.
  entries.list[0].data_offset = 0;
  ASSERT_TRUE(PlanDelta(entries, dir, entries, dir, rules, &plan));
  EXPECT_EQ(Describe(plan), "get 0+1031; old 1031:1031+949; get 1980+10; ");
}

TEST(PlanDeltaTest, RefusesEntriesThatDoNotFollowOneAnother) {
  uint64_t dir;
  auto entries = Layout({{"a", 969}, {"b", 969}}, &dir);
  const auto old = entries;
  entries.list[1].local_header_offset = 500;  // inside "a"
  DeltaPlan plan;
  EXPECT_FALSE(PlanDelta(old, dir, entries, dir, Rules(0, 1 << 20), &plan));
  entries = old;
  EXPECT_FALSE(PlanDelta(old, dir, entries, 1500, Rules(0, 1 << 20), &plan));  // past the directory
}

// A local header agrees with its directory record only when every field
// that both show is the same.
TEST(LocalHeaderAgreesTest, Table) {
  const struct {
    const char* name;
    TestEntry entry;
    std::function<void(std::string&)> change;  // of the local header's bytes
    bool agrees;
  } cases[] = {
      {"as written", {"a.txt", "hello"}, [](std::string&) {}, true},
      {"data descriptor",
       {.name = "d.txt", .data = "x", .descriptor = true},
       [](std::string&) {},
       true},
      // This writer gives the local header ZIP64's marks but not its field.
      {"ZIP64 marks without sizes",
       {.name = "z.txt", .data = "yy", .zip64 = true},
       [](std::string&) {},
       false},
      {"another time", {"a.txt", "hello"}, [](std::string& h) { h[10] ^= 1; }, false},
      {"another date", {"a.txt", "hello"}, [](std::string& h) { h[13] ^= 1; }, false},
      {"another CRC-32", {"a.txt", "hello"}, [](std::string& h) { h[14] ^= 1; }, false},
      {"another size", {"a.txt", "hello"}, [](std::string& h) { h[18] ^= 1; }, false},
      {"another method", {"a.txt", "hello"}, [](std::string& h) { h[8] = 8; }, false},
      {"another flag", {"a.txt", "hello"}, [](std::string& h) { h[6] ^= 1; }, false},
      {"another name", {"a.txt", "hello"}, [](std::string& h) { h[30] = 'b'; }, false},
      {"not a header", {"a.txt", "hello"}, [](std::string& h) { h[0] = 'X'; }, false},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    const std::string zip = BuildZip(TestArchive{{c.entry}});
    fs.files["a.zip"] = zip;
    std::unique_ptr<ZipArchive> archive;
    ASSERT_TRUE(ZipArchive::Open(fs, "a.zip", &archive).ok()) << c.name;
    const ZipEntry e = archive->at(0);
    std::string header = zip.substr(e.local_header_offset, e.data_offset - e.local_header_offset);
    c.change(header);
    EXPECT_EQ(LocalHeaderAgrees(header, e), c.agrees) << c.name;
  }
}

// Serves one archive by exact and suffix ranges (206 and Content-Range, as
// S3 does), its checksum to a HEAD; or refuses everything with `refuse`.
class ArchiveServer : public ServingTransport {
 public:
  Status Serve(const HttpRequest& request, HttpResponse* response, const BodySink& on_body,
               bool* body_started, bool* aborted) override {
    std::lock_guard<std::mutex> lock(mu_);
    *body_started = *aborted = false;
    std::string body;
    if (refuse != 0) {
      response->status = refuse;
      response->status_text = std::to_string(refuse) + " Forbidden";
      body = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
    } else if (request.method == "HEAD") {
      response->status = 200;
      response->status_text = "200 OK";
      response->headers = {{"ETag", "\"e1\""}, {"x-amz-checksum-crc64nvme", checksum}};
      return Status();
    } else {
      std::string range;
      for (const auto& [n, v] : request.headers) {
        if (n == "range") range = v;
      }
      const uint64_t size = object.size();
      const size_t dash = range.find('-');
      uint64_t first, last;
      if (dash == 6) {  // bytes=-n: the last n bytes
        first = size - std::min<uint64_t>(size, std::stoull(range.substr(7)));
        last = size - 1;
      } else {
        first = std::stoull(range.substr(6, dash - 6));
        last = std::min<uint64_t>(std::stoull(range.substr(dash + 1)), size - 1);
      }
      response->status = 206;
      response->status_text = "206 Partial Content";
      response->headers = {
          {"ETag", "\"e1\""},
          {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                std::to_string(size)}};
      body = object.substr(first, last - first + 1);
    }
    *body_started = true;
    if (!on_body(body)) *aborted = true;
    return Status();
  }

  std::string object;
  std::string checksum;  // base64, as S3 gives it
  int refuse = 0;

 private:
  std::mutex mu_;
};

// Lets ranged requests fail together: each waits until `n` have arrived.
class FailingTogether : public ServingTransport {
 public:
  FailingTogether(ArchiveServer* server, int n) : server_(server), n_(n) {}
  Status Serve(const HttpRequest& request, HttpResponse* response, const BodySink& on_body,
               bool* body_started, bool* aborted) override {
    bool ranged = false;
    for (const auto& [n, v] : request.headers) {
      if (n == "range" && v.rfind("bytes=-", 0) != 0) ranged = true;
    }
    if (!ranged) return server_->Serve(request, response, on_body, body_started, aborted);
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++arrived_;
      all_.notify_all();
      all_.wait_for(lock, std::chrono::seconds(1), [&] { return arrived_ >= n_; });
    }
    *body_started = *aborted = false;
    response->status = 403;
    response->status_text = "403 Forbidden";
    on_body("<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>");
    return Status();
  }

 private:
  ArchiveServer* server_;
  int n_;
  std::mutex mu_;
  std::condition_variable all_;
  int arrived_ = 0;
};

// `count` stored entries "f0", "f1", ... of 4,000 bytes each.
TestArchive Entries(int count) {
  TestArchive archive;
  for (int i = 0; i < count; ++i) {
    archive.entries.push_back({.name = "f" + std::to_string(i),
                               .data = std::string(4000, static_cast<char>('a' + i % 26))});
  }
  return archive;
}

TEST(FetchArchiveDeltaTest, TakesTheDeltaOrSaysWhyNot) {
  const TestArchive before = Entries(40);
  TestArchive after = before;
  after.entries[7].data = std::string(4000, '!');
  TestArchive other;
  for (int i = 0; i < 40; ++i) {
    other.entries.push_back({.name = "g" + std::to_string(i),
                             .data = std::string(4000, static_cast<char>('0' + i % 10))});
  }
  const auto crc64 = [](const std::string& bytes) {
    return EncodeBase64(CrcBytes(DigestKind::kCrc64Nvme, CrcOf(CrcKind::kCrc64Nvme, 0, bytes)));
  };
  const struct {
    const char* name;
    std::string previous;  // "": none in the folder
    std::string object;
    bool kept = false;  // a transfer of the archive kept by an earlier run
    int refuse = 0;
    bool wrong_checksum = false;
    std::string why;  // "": the delta was taken
  } cases[] = {
      {"one entry changed", BuildZip(before), BuildZip(after), false, 0, false, ""},
      {"no previous copy", "", BuildZip(after), false, 0, false,
       "no previous copy: open app.zip: No such file or directory"},
      {"kept transfer", BuildZip(before), BuildZip(after), true, 0, false, "kept transfer"},
      {"everything changed", BuildZip(before), BuildZip(other), false, 0, false, "over 90%"},
      {"refused", BuildZip(before), BuildZip(after), false, 403, false,
       "answer refused: GET https://bucket.s3.amazonaws.com/app.zip: 403 AccessDenied: Access "
       "Denied"},
      {"wrong checksum", BuildZip(before), BuildZip(after), false, 0, true,
       "check failed: the CRC64NVME of the whole"},
  };
  for (const auto& c : cases) {
    FakeS3 s3;
    s3.env["AWS_ACCESS_KEY_ID"] = "AKID";
    s3.env["AWS_SECRET_ACCESS_KEY"] = "SECRET";
    ArchiveServer server;
    server.object = c.object;
    server.checksum = crc64(c.wrong_checksum ? c.object + "x" : c.object);
    server.refuse = c.refuse;
    s3.services.transport = &server;
    if (!c.previous.empty()) s3.fs.files["app.zip"] = c.previous;
    if (c.kept) {
      ResumeRecord record;
      record.key = "app.zip";
      record.etag = "\"e1\"";
      record.size = static_cast<int64_t>(c.object.size());
      record.part_size = 5 * 1024 * 1024;
      record.started = 1765000000;
      record.file = KeptFileName("app.zip");
      record.done = {false};
      s3.fs.files[RecordPath("app.zip", PathStyle::kPosix)] = EncodeRecord(record);
      s3.fs.files[record.file] = "";
    }
    std::ostringstream out;
    uint64_t size = 0;
    const Status renewed =
        FetchArchiveDelta(DownloadServices{&s3.services, &s3.fs, &out, PathStyle::kPosix}, "bucket",
                          TargetFor("app.zip", "app.zip", PathStyle::kPosix),
                          LoadRecord(s3.fs, PathStyle::kPosix, "app.zip"), &size);
    EXPECT_EQ(renewed.message(), c.why) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;  // the caller tells the outcome
    if (c.why.empty()) {
      EXPECT_TRUE(renewed.ok()) << c.name;
      EXPECT_EQ(size, c.object.size()) << c.name;
      EXPECT_EQ(s3.fs.files["app.zip"], c.object) << c.name;
    } else {
      EXPECT_EQ(s3.fs.files.count("app.zip") ? s3.fs.files["app.zip"] : "", c.previous) << c.name;
    }
  }
}

// Two ranges refused at the same moment, on two threads: one reason is
// kept, whole (ThreadSanitizer watches the unit suite for the race).
TEST(FetchArchiveDeltaTest, RangesRefusedAtOnce) {
  const TestArchive before = Entries(200);
  TestArchive after = before;
  after.entries[10].data = std::string(4000, '!');  // far apart: two requests
  after.entries[150].data = std::string(4000, '?');
  FakeS3 s3;
  s3.env["AWS_ACCESS_KEY_ID"] = "AKID";
  s3.env["AWS_SECRET_ACCESS_KEY"] = "SECRET";
  ArchiveServer server;
  server.object = BuildZip(after);
  server.checksum =
      EncodeBase64(CrcBytes(DigestKind::kCrc64Nvme, CrcOf(CrcKind::kCrc64Nvme, 0, server.object)));
  FailingTogether together(&server, 2);
  s3.services.transport = &together;
  s3.fs.files["app.zip"] = BuildZip(before);
  RequestSlots slots(8);
  std::ostringstream out;
  uint64_t size = 0;
  const Status renewed =
      FetchArchiveDelta(DownloadServices{&s3.services, &s3.fs, &out, PathStyle::kPosix, &slots},
                        "bucket", TargetFor("app.zip", "app.zip", PathStyle::kPosix),
                        LoadRecord(s3.fs, PathStyle::kPosix, "app.zip"), &size);
  EXPECT_EQ(renewed.message(),
            "answer refused: GET https://bucket.s3.amazonaws.com/app.zip: 403 AccessDenied: Access "
            "Denied");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(s3.fs.files["app.zip"], BuildZip(before));
}

}  // namespace
