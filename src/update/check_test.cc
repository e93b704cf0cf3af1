/*
 * Drives CheckNew, CheckWatch and their helpers against scripted or concurrent fake transports and
 * an in-memory file system. Single checks go through a fixture holding a listing, a history and a
 * shared context, with answers queued before the call. Watch-list runs replace the scripted
 * transport with a server that answers by key from several threads, so that transfers overlap
 * while output, file commits and history must still come out in list order. Context and history
 * persist between calls within one test, so tests that loop over cases reset what the previous
 * case changed.
 */
#include "update/check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "support/fakes.h"

namespace {

using Answer = ScriptedTransport::Answer;

// CR LF is looked for first, then CR, then LF, and the one found splits the whole text. Hence
// "a\r\nb\nc" keeps its lone LF inside the second piece, and a separator at the end leaves an
// empty last piece.
TEST(GetLinesTest, OneSeparatorForTheWholeText) {
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"a\nb\n", {"a", "b", ""}},         {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\rb\r", {"a", "b", ""}},         {"a\r\nb\nc", {"a", "b\nc"}},
      {"a\nb\rc", {"a\nb", "c"}},         {"", {""}},
      {"k1\r\nk2\r\n", {"k1", "k2", ""}}, {" a \t", {" a \t"}},
  };
  for (const auto& c : cases) EXPECT_EQ(GetLines(c.text), c.want) << c.text;
}

// The fraction is cut, not rounded: 999999999 nanoseconds after :46 still reads :46. The last case
// is the day after 29 February in a leap year.
TEST(ModtimeTest, WholeSecondsInUtc) {
  EXPECT_EQ(Modtime(UtcTime{1466226286, 999999999}), "2016-06-18T05:04:46Z");
  EXPECT_EQ(Modtime(UtcTime{0, 0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Modtime(UtcTime{951868800, 0}), "2000-03-01T00:00:00Z");
}

BucketObject Entry(const std::string& key, int64_t seconds) {
  BucketObject o;
  o.Key = key;
  o.LastModified = UtcTime{seconds, 0};
  return o;
}

// ctx_ holds pointers to s3_ and out_, so both are declared before it and outlive it. Derived
// fixtures may extend keys_ because the index is built afresh for each check.
class CheckTest : public testing::Test {
 protected:
  CheckTest() {
    s3_.env["AWS_ACCESS_KEY_ID"] = "AKID";
    s3_.env["AWS_SECRET_ACCESS_KEY"] = "SECRET";
    keys_ = {Entry("app.zip", 1466226286), Entry("watch.txt", 1466226287),
             Entry("conf/a.ini", 1466226288)};
  }

  // Scripts one successful download of `body`.
  void Serve(const std::string& body) {
    // The last position in Content-Range is inclusive, so "zipdata" is announced as "bytes 0-6/7".
    // The body must not be empty, or size() - 1 would wrap around.
    s3_.transport.script.push_back(
        Answer{206,
               "206 Partial Content",
               {{"Content-Range",
                 "bytes 0-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size())}},
               body});
  }

  Status Check(const std::string& key, bool* changed) {
    return CheckNew(key, Index(), hismap_, "bucket", ctx_, changed);
  }

  KeyIndex Index() const {
    KeyIndex index;
    for (const BucketObject& o : keys_) index.Add(o);
    return index;
  }

  FakeS3 s3_;
  std::ostringstream out_;
  CheckContext ctx_{DownloadServices{&s3_.services, &s3_.fs, &out_, PathStyle::kPosix}};
  std::vector<BucketObject> keys_;
  HistoryMap hismap_;
};

TEST_F(CheckTest, NewObjectIsFetchedAndRecorded) {
  Serve("zipdata");
  bool changed;
  ASSERT_TRUE(Check("app.zip", &changed).ok());
  EXPECT_TRUE(changed);
  EXPECT_EQ(out_.str(), "skey app.zip\nDownloaded file app.zip 7 bytes\n");
  EXPECT_EQ(s3_.fs.files["app.zip"], "zipdata");
  EXPECT_EQ(hismap_["app.zip"].text, "2016-06-18T05:04:46Z");
}

// Texts are compared, not instants: ".000Z" and "+00:00" name the same second yet cause a fetch.
// So does a later time such as 2030, since nothing asks which one is newer.
TEST_F(CheckTest, OnlyTheSameTextCountsAsUnchanged) {
  const struct {
    JsonValue entry;
    bool changed;
  } cases[] = {
      {JsonValue::String("2016-06-18T05:04:46Z"), false},
      {JsonValue::String("2016-06-18T05:04:46.000Z"), true},
      {JsonValue::String("2016-06-18T05:04:46+00:00"), true},
      {JsonValue::String("2030-01-01T00:00:00Z"), true},
      {JsonValue(), true},
      {[] {
         JsonValue n;
         n.kind = JsonValue::kNumber;
         return n;
       }(),
       true},
  };
  for (const auto& c : cases) {
    // An unchanged case leaves its scripted answer unused, so a fresh transport keeps that answer
    // and the request count out of the next case.
    s3_.transport = ScriptedTransport();
    Serve("z");
    hismap_["app.zip"] = c.entry;
    bool changed;
    ASSERT_TRUE(Check("app.zip", &changed).ok());
    EXPECT_EQ(changed, c.changed) << EncodeJson(c.entry);
    EXPECT_EQ(s3_.transport.requests.size(), c.changed ? 1u : 0u) << EncodeJson(c.entry);
    EXPECT_EQ(hismap_["app.zip"].text, "2016-06-18T05:04:46Z");
  }
}

// Keys match byte for byte, including case and trailing spaces. The "skey" line is printed before
// the lookup, so it appears even when the check fails.
TEST_F(CheckTest, MissingKeyEndsTheRun) {
  bool changed;
  for (const char* key : {"APP.ZIP", "app.zip ", ""}) {
    out_.str("");
    EXPECT_EQ(Check(key, &changed).message(), std::string(key) + "がBucketに見つかりません");
    EXPECT_EQ(out_.str(), "skey " + std::string(key) + "\n");
  }
}

TEST_F(CheckTest, FailedTransferKeepsHistoryAndFileAndIsNotRepeated) {
  s3_.fs.files["app.zip"] = "old";
  hismap_["app.zip"] = JsonValue::String("2000-01-01T00:00:00Z");
  s3_.transport.script = {Answer{403,
                                 "403 Forbidden",
                                 {{"X-Amz-Request-Id", "R"}},
                                 "<Error><Code>AccessDenied</Code><Message>Access "
                                 "Denied</Message></Error>"}};
  // Starts true to show that CheckNew clears it itself.
  bool changed = true;
  ASSERT_TRUE(Check("app.zip", &changed).ok());
  EXPECT_FALSE(changed);
  EXPECT_EQ(out_.str(),
            "skey app.zip\nFailed to download file AccessDenied: Access Denied\n"
            "\tstatus code: 403, request id: R\n");
  EXPECT_EQ(s3_.fs.files["app.zip"], "old");
  EXPECT_EQ(hismap_["app.zip"].text, "2000-01-01T00:00:00Z");
  // The key is now in ctx_.failed, so this check returns before any request although the history
  // still differs from the listing.
  ASSERT_TRUE(Check("app.zip", &changed).ok());
  EXPECT_EQ(s3_.transport.requests.size(), 1u);
}

// The blank line is skipped without output. app.zip is already recorded, so it prints only its
// "skey" line and the single scripted answer suffices.
TEST_F(CheckTest, WatchListChecksEachLine) {
  s3_.fs.files["watch.txt"] = "conf/a.ini\r\n\r\napp.zip\r\n";
  hismap_["app.zip"] = JsonValue::String("2016-06-18T05:04:46Z");
  Serve("ini");
  ASSERT_TRUE(CheckWatch("watch.txt", Index(), hismap_, "bucket", ctx_).ok());
  EXPECT_EQ(out_.str(), "skey conf/a.ini\nDownloaded file conf/a.ini 3 bytes\nskey app.zip\n");
}

TEST_F(CheckTest, WatchListFailures) {
  EXPECT_EQ(CheckWatch("watch.txt", Index(), hismap_, "bucket", ctx_).message(),
            "watch.txtが読めません");
  // A byte order mark is not stripped: it becomes part of the first key, which the listing then
  // lacks.
  s3_.fs.files["watch.txt"] =
      "\xEF\xBB\xBF"
      "app.zip\n";
  EXPECT_EQ(CheckWatch("watch.txt", Index(), hismap_, "bucket", ctx_).message(),
            "\xEF\xBB\xBF"
            "app.zipがBucketに見つかりません");
}

// Serves whole small objects by key, slowly, from several threads at once,
// and records how many requests were in flight together.
class BucketServer : public ServingTransport {
 public:
  Status Serve(const HttpRequest& request, HttpResponse* response, const BodySink& on_body,
               bool* body_started, bool* aborted) override {
    *body_started = *aborted = false;
    const int now = ++in_flight_;
    // A failed exchange reloads `seen`, so the loop ends once the stored maximum is at least
    // `now`, even when threads race to raise it.
    for (int seen = most_in_flight.load(); now > seen;)
      most_in_flight.compare_exchange_weak(seen, now);
    // Holds the request open long enough for others to overlap with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --in_flight_;
    const std::string key = request.url.substr(request.url.find(".com/") + 5);
    auto it = objects.find(key);
    if (it == objects.end() || failing.count(key)) {
      response->status = 403;
      response->status_text = "403 Forbidden";
      *body_started = true;
      on_body("<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
      // A refusal is still a complete HTTP answer, so the transport itself reports success.
      return Status();
    }
    const std::string& body = it->second;
    response->status = 206;
    response->status_text = "206 Partial Content";
    response->headers = {{"ETag", "\"e\""},
                         {"Content-Range", "bytes 0-" + std::to_string(body.size() - 1) + "/" +
                                               std::to_string(body.size())}};
    *body_started = true;
    if (!on_body(body)) *aborted = true;
    return *aborted ? Status::Error("aborted") : Status();
  }

  std::map<std::string, std::string> objects;  // read-only while serving
  // Read by the serving threads without a lock, so it must be filled before a run starts.
  std::set<std::string> failing;
  std::atomic<int> most_in_flight{0};

 private:
  std::atomic<int> in_flight_{0};
};

class WatchListTest : public CheckTest {
 protected:
  // Thirty keys exceed kObjectsInFlight, so the window of jobs has to move along the list. The
  // times start at 05:05:00, which puts f3 at 05:05:03, and the "old "/"new " prefixes show which
  // files were replaced.
  WatchListTest() {
    s3_.services.transport = &server_;
    ctx_.downloads.slots = &slots_;
    for (int i = 0; i < 30; ++i) {
      const std::string key = "f" + std::to_string(i);
      keys_.push_back(Entry(key, 1466226300 + i));
      server_.objects[key] = "new " + key;
      s3_.fs.files[key] = "old " + key;
      watch_ += key + "\n";
    }
  }

  Status Run(const std::string& watch) {
    s3_.fs.files["watch.txt"] = watch;
    return CheckWatch("watch.txt", Index(), hismap_, "bucket", ctx_);
  }

  // What checking the keys one after another prints, up to `end`.
  std::string Lines(int end, const std::set<int>& failing = {}) {
    std::string out;
    for (int i = 0; i < end; ++i) {
      const std::string key = "f" + std::to_string(i);
      out += "skey " + key + "\n";
      out += failing.count(i) ? "Failed to download file AccessDenied: no\n\tstatus code: 403, "
                                "request id: \n"
                              : "Downloaded file " + key + " " +
                                    std::to_string(server_.objects[key].size()) + " bytes\n";
    }
    return out;
  }

  BucketServer server_;
  RequestSlots slots_{4};  // fewer than the objects in flight: the bound holds
  std::string watch_;
};

// The closing f0 repeats a key already planned, so it prints its "skey" line but is not fetched
// twice.
TEST_F(WatchListTest, SeveralInFlightEverythingObservableInOrder) {
  server_.failing = {"f7"};
  hismap_["f3"] = JsonValue::String("2016-06-18T05:05:03Z");  // current
  ASSERT_TRUE(Run(watch_ + "f0\n").ok());
  std::string want = Lines(30, {7});
  // f3 is current, so its download line is cut out; 8 is the length of "skey f3\n".
  want.replace(want.find("skey f3\n") + 8, std::string("Downloaded file f3 6 bytes\n").size(), "");
  EXPECT_EQ(out_.str(), want + "skey f0\n");
  // More than one proves that transfers overlap; at most four proves that the request slots bind,
  // though up to sixteen jobs run.
  EXPECT_GT(server_.most_in_flight.load(), 1);
  EXPECT_LE(server_.most_in_flight.load(), 4);
  std::vector<std::string> order;
  for (int i = 0; i < 30; ++i) {
    if (i != 3 && i != 7) order.push_back("f" + std::to_string(i));
  }
  EXPECT_EQ(s3_.fs.commits, order);  // files take their new content in list order
  EXPECT_EQ(s3_.fs.files["f7"], "old f7");
  EXPECT_EQ(hismap_.count("f7"), 0u);
  EXPECT_EQ(ctx_.failed, std::set<std::string>{"f7"});
  EXPECT_EQ(hismap_["f29"].text, "2016-06-18T05:05:29Z");
  EXPECT_TRUE(ctx_.replaced);
}

// A missing key ends the plan, so nothing behind it is even started. A file that cannot be created
// is found only when its job starts, when later objects may already be in flight; those are
// abandoned uncommitted. Either way just f0 to f11 are replaced.
TEST_F(WatchListTest, TheFirstFatalFailureEndsItAndNothingAfterIsReplaced) {
  const struct {
    const char* name;
    std::string watch;
    std::string read_only;
    std::string message, last_line;
  } cases[] = {
      {"missing key", "", "", "goneがBucketに見つかりません", "skey gone\n"},
      {"file that cannot be created", "", "f12", "Failed to create fileopen f12: Permission denied",
       "skey f12\n"},
  };
  for (const auto& c : cases) {
    out_.str("");
    s3_.fs.commits.clear();
    s3_.fs.read_only.clear();
    if (!c.read_only.empty()) s3_.fs.read_only.insert(c.read_only);
    // Otherwise f0 to f11, recorded by the previous case, would count as current and not be
    // fetched.
    hismap_.clear();
    std::string watch = watch_;
    if (c.read_only.empty()) watch.replace(watch.find("f12\n"), 4, "gone\nf12\n");
    for (int i = 0; i < 30; ++i)
      s3_.fs.files["f" + std::to_string(i)] = "old f" + std::to_string(i);
    EXPECT_EQ(Run(watch).message(), c.message) << c.name;
    // The failing step prints its "skey" line before its error is returned, and no later key is
    // printed.
    EXPECT_EQ(out_.str(), Lines(12) + c.last_line) << c.name;
    EXPECT_EQ(s3_.fs.commits.size(), 12u) << c.name;
    for (int i = 12; i < 30; ++i) {
      const std::string key = "f" + std::to_string(i);
      EXPECT_EQ(s3_.fs.files[key], "old " + key) << c.name;
      EXPECT_EQ(hismap_.count(key), 0u) << c.name;
    }
  }
}

}  // namespace
