/*
 * Runs downloads against an in-memory file system and a transport that serves one object by range,
 * then checks the requests sent, the file left behind, the printed outcome and what stays kept for
 * a later run. The fixture's Fetch loads the kept record of a key and hands it to Download, so two
 * calls in one test behave like two runs over the same disk. ObjectServer records requests under
 * its mutex while workers run, and the tests read those records after the transfer has returned.
 * File system and output outlive a case, so loops over cases first reset the state their checks
 * depend on.
 */
#include "transfer/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>

#include "base/codec.h"
#include "base/text.h"
#include "s3/sha256.h"
#include "support/fakes.h"
#include "transfer/object_check.h"
#include "transfer/resume.h"

namespace {

// Serves one object by its Range header, like S3: 206 with Content-Range, 416
// past the end, 412 when If-Match names another ETag. Safe for the workers.
class ObjectServer : public ServingTransport {
 public:
  // The order of the checks decides which answer wins: HEAD, then a planned failure, If-Match, the
  // empty object, the range past the end, and last the 206. A part listed in fail_at therefore
  // gets its 500 even when its If-Match would also fail.
  Status Serve(const HttpRequest& request, HttpResponse* response, const BodySink& on_body,
               bool* body_started, bool* aborted) override {
    *body_started = *aborted = false;
    // Names are compared exactly, so the client has to send them in lower case. A header it leaves
    // out stays empty here, which for If-Match means no condition.
    std::string range, if_match;
    for (const auto& [n, v] : request.headers) {
      if (n == "range") range = v;
      if (n == "if-match") if_match = v;
    }
    // HEAD requests are counted apart from the ranged ones and leave no entry in `ranges` or
    // `asked`, so the request counts in the tests cover GETs alone.
    if (request.method == "HEAD") {
      std::lock_guard<std::mutex> lock(mu_);
      ++heads;
      response->status = 200;
      response->status_text = "200 OK";
      response->headers = {{"ETag", etag}, {"Content-Length", std::to_string(object.size())}};
      for (const auto& h : checksum_headers) response->headers.push_back(h);
      return Status();
    }
    // "bytes=" is six characters long: "bytes=5242880-10485759" gives first 5242880 and last
    // 10485759. A GET must carry a Range, since substr throws on an empty string here.
    int64_t first = std::stoll(range.substr(6, range.find('-') - 6));
    const int64_t last = std::stoll(range.substr(range.find('-') + 1));
    std::string current = etag;
    {
      // The lock covers recording the request and choosing its fate, and is released before a
      // part's body is delivered, so that workers can receive parts at the same time.
      std::lock_guard<std::mutex> lock(mu_);
      ranges.push_back(range);
      asked.push_back(if_match.empty() ? range : range + " if " + if_match);
      if (!if_match.empty()) if_matches.insert(if_match);
      // The entry is not removed once it is used, so asking for the same part again fails again.
      if (fail_at.count(first)) {
        if (!fail_message.empty()) {
          return ErrorAnswer(500, "Internal Server Error", "InternalError", fail_message, response,
                             on_body, body_started, aborted);
        }
        // This 500 has no body, so the client has to build its error text from the status line.
        response->status = 500;
        response->status_text = "500 Internal Server Error";
        return Status();
      }
      // The request has already been recorded, so the first one sees a size of 1 and keeps the old
      // ETag; from the second on the object counts as replaced.
      if (changes_after_first && ranges.size() > 1) current = "\"e2\"";
    }
    // With ignores_if_match set, the request goes on to a normal 206 carrying the current ETag,
    // and the client has to notice the change by itself.
    if (!if_match.empty() && if_match != current && !ignores_if_match) {
      return ErrorAnswer(412, "Precondition Failed", "PreconditionFailed",
                         "At least one of the pre-conditions you specified did not hold", response,
                         on_body, body_started, aborted);
    }
    const auto size = static_cast<int64_t>(object.size());
    if (size == 0 && empty_without_range) {  // as nginx answers for an empty file
      response->status = 200;
      response->status_text = "200 OK";
      response->headers = {{"ETag", current}, {"Content-Length", "0"}};
      return Status();
    }
    // An object of exactly two parts reaches this with first equal to size (10485760), which is
    // how a client that was never told the length learns that it has everything. A plain empty
    // object also lands here on its first request.
    if (first >= size) {
      return ErrorAnswer(416, "Requested Range Not Satisfiable", "InvalidRange",
                         "The requested range is not satisfiable", response, on_body, body_started,
                         aborted);
    }
    // This comes after the 416 check, so a range past the end is still refused. The Content-Range
    // below then starts at 0, which lets the client see that it got a part it did not ask for.
    if (always_first_part) first = 0;
    // A part ends at its full size or at the object's last byte: for 1204 bytes from 0,
    // min(5242879, 1203) gives 1203 and the header reads "bytes 0-1203/1204".
    const int64_t end = std::min(first + kPartSize - 1, size - 1);
    response->status = 206;
    response->status_text = "206 Partial Content";
    response->headers = {{"ETag", current}};
    for (const auto& h : answer_headers) response->headers.push_back(h);
    // An unknown length takes precedence over a claimed one.
    const std::string total = unknown_length  ? "*"
                              : claimed_total ? std::to_string(claimed_total)
                                              : std::to_string(size + (grows ? 1 : 0));
    response->headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                        std::to_string(end) + "/" + total);
    (void)last;
    std::string body =
        object.substr(static_cast<size_t>(first), static_cast<size_t>(end - first + 1));
    // The Content-Range above is already written, so the five extra bytes contradict the range
    // that the answer itself announces.
    if (overlong) body += "extra";
    // A full part shrinks to 2621440 of its 5242880 bytes while its Content-Range still promises
    // all of them. The object's last part is spared because a short end is normal there.
    if (short_parts && end + 1 < size) body.resize(body.size() / 2);
    return Deliver(body, on_body, body_started, aborted);
  }

  std::string object;
  // The quotes belong to the value, and If-Match has to send them back unchanged.
  std::string etag = "\"e1\"";
  bool changes_after_first = false;  // the object is replaced after the first answer
  std::set<int64_t> fail_at;         // part starts answered with 500
  std::string fail_message;          // the 500's error document holds this Message
  int64_t claimed_total = 0;         // Content-Range totals claim this length
  bool unknown_length = false;       // Content-Range totals are "*"
  bool ignores_if_match = false;     // serves the current version whatever If-Match says
  bool always_first_part = false;    // answers every range with the first part
  bool grows = false;                // later answers announce another length
  bool overlong = false;             // answers with more than the range
  bool short_parts = false;          // answers all but the last part with half its bytes
  bool empty_without_range = false;  // an empty object: 200 and no Content-Range
  HttpHeaders checksum_headers;      // what a HEAD answer with checksum mode carries
  HttpHeaders answer_headers;        // added to every ranged answer
  // Guards heads, ranges, asked and if_matches. The switches above need no lock because tests set
  // them before a transfer starts and the workers just read them.
  std::mutex mu_;
  int heads = 0;
  std::vector<std::string> ranges;
  std::vector<std::string> asked;  // each ranged request: "<range>[ if <If-Match>]"
  std::set<std::string> if_matches;
  // Atomic because Deliver adds to it outside mu_, from several workers at once. Bytes of error
  // documents count too.
  std::atomic<size_t> accepted{0};  // body bytes the receiver took

 private:
  // Builds the XML error document in which S3 puts its Code and Message. The message goes in
  // without escaping, so line breaks and control characters reach the client as they are.
  Status ErrorAnswer(int status, const std::string& reason, const std::string& code,
                     const std::string& message, HttpResponse* response, const BodySink& on_body,
                     bool* started, bool* aborted) {
    response->status = status;
    response->status_text = std::to_string(status) + " " + reason;
    return Deliver("<Error><Code>" + code + "</Code><Message>" + message + "</Message></Error>",
                   on_body, started, aborted);
  }

  // Hands the body over in 64 KiB chunks, 80 for a full part, so that the receiver can stop in the
  // middle of one. `started` is set before the first chunk is offered and stays false for an empty
  // body; a refused chunk is not counted as accepted.
  Status Deliver(const std::string& body, const BodySink& on_body, bool* started, bool* aborted) {
    for (size_t at = 0; at < body.size(); at += 65536) {
      *started = true;
      const std::string_view chunk = std::string_view(body).substr(at, 65536);
      if (!on_body(chunk)) {
        *aborted = true;
        return Status::Error("aborted");
      }
      accepted += chunk.size();
    }
    return Status();
  }
};

// Holds the disk, the server and the output for one test. Tests whose cases need different server
// switches make a server of their own for each case instead of using server_.
class DownloadTest : public testing::Test {
 protected:
  DownloadTest() {
    s3_.env["AWS_ACCESS_KEY_ID"] = "AKID";
    s3_.env["AWS_SECRET_ACCESS_KEY"] = "SECRET";
    // The services keep a pointer, not a copy. A test with its own server has to repoint this
    // before it fetches.
    s3_.services.transport = &server_;
  }

  // Loading the record on each call is what makes a second Fetch pick up what a failed one kept.
  // No release, request slots or progress are set, so those stay null.
  Status Fetch(const std::string& key, bool* fetched, PathStyle style = PathStyle::kPosix) {
    return Download(DownloadServices{&s3_.services, &s3_.fs, &out_, style}, "bucket",
                    TargetFor(key, style), LoadRecord(s3_.fs, style, key), fetched);
  }

  // Bytes that differ from part to part. i * 7 alone repeats after 256 bytes and a part is a
  // multiple of 256, so all parts would be equal and a swapped one would go unnoticed. The second
  // term breaks this: byte 0 is 0, while byte 5242880 is 525 mod 256 = 13.
  std::string Object(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + i / 9973);
    return s;
  }

  FakeS3 s3_;
  ObjectServer server_;
  std::ostringstream out_;
};

TEST_F(DownloadTest, SizesAndTheirRanges) {
  // The first request asks for a whole part even for 1204 bytes, as the length is unknown until
  // its answer. That answer's total then settles the rest: exactly 5242880 bytes need no second
  // request, and 12582912 need three, the last reaching past the end. The empty object gets a 416,
  // which has to count as success with 0 bytes.
  const struct {
    size_t size;
    std::vector<std::string> ranges;
  } cases[] = {
      {1204, {"bytes=0-5242879"}},
      {5242880, {"bytes=0-5242879"}},
      {12582912, {"bytes=0-5242879", "bytes=5242880-10485759", "bytes=10485760-15728639"}},
      {0, {"bytes=0-5242879"}},
  };
  for (const auto& c : cases) {
    server_.object = Object(c.size);
    server_.ranges.clear();
    out_.str("");
    bool fetched = false;
    ASSERT_TRUE(Fetch("dir/obj", &fetched).ok());
    EXPECT_TRUE(fetched) << c.size;
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of object bytes.
    EXPECT_TRUE(s3_.fs.files["dir/obj"] == server_.object) << c.size;
    // Parts are requested in parallel and may reach the server in any order, so both lists are
    // sorted before they are compared.
    std::vector<std::string> ranges = server_.ranges, want = c.ranges;
    std::sort(ranges.begin(), ranges.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ranges, want) << c.size;
    EXPECT_EQ(out_.str(), "Downloaded file dir/obj " + std::to_string(c.size) + " bytes\n");
  }
}

TEST_F(DownloadTest, AnEmptyObjectServedWhole) {
  // The second ETag has the 32 hex digits of a single-part MD5 and the first cannot be one, so
  // both kinds go through the answer that has no Content-Range.
  for (const char* etag : {"\"e1\"", "\"d41d8cd98f00b204e9800998ecf8427e\""}) {
    server_.object = "";
    server_.etag = etag;
    server_.empty_without_range = true;
    out_.str("");
    bool fetched = false;
    ASSERT_TRUE(Fetch("empty", &fetched).ok());
    EXPECT_TRUE(fetched) << etag;
    EXPECT_EQ(out_.str(), "Downloaded file empty 0 bytes\n");
  }
}

TEST_F(DownloadTest, LaterPartsMustMatchTheFirstETag) {
  server_.object = Object(3 * kPartSize);
  bool fetched;
  ASSERT_TRUE(Fetch("obj", &fetched).ok());
  // The set holds the distinct If-Match values received. The first request sends none, and a
  // single entry shows that no other ETag was sent by a later one.
  EXPECT_EQ(server_.if_matches, std::set<std::string>{"\"e1\""});
}

// Parts one after another until one comes back short, or the range lies
// past the end (416); the count printed is the file's length.
TEST_F(DownloadTest, UnknownLengthFetchesPartsInTurn) {
  // With 10 bytes over two parts, the third answer is short and ends the transfer. With exactly
  // two parts both come back full, so a third request is needed and gets the 416. Ten bytes are
  // short at once.
  const struct {
    int64_t size;
    size_t requests;
  } cases[] = {{2 * kPartSize + 10, 3}, {2 * kPartSize, 3}, {10, 1}};
  for (const auto& c : cases) {
    server_.object = Object(static_cast<size_t>(c.size));
    server_.unknown_length = true;
    server_.ranges.clear();
    out_.str("");
    bool fetched;
    ASSERT_TRUE(Fetch("obj", &fetched).ok());
    EXPECT_TRUE(fetched) << c.size;
    EXPECT_TRUE(s3_.fs.files["obj"] == server_.object) << c.size;
    EXPECT_EQ(server_.ranges.size(), c.requests) << c.size;
    EXPECT_EQ(out_.str(), "Downloaded file obj " + std::to_string(c.size) + " bytes\n");
  }
}

TEST_F(DownloadTest, AFailedPartKeepsThePreviousFile) {
  // An empty want_line leaves the text of the failure unchecked; the result and the previous file
  // are checked in each case. Where If-Match is ignored or the first part is repeated, the server
  // answers 206, so the client must find the fault in the ETag or the Content-Range.
  const struct {
    const char* name;
    std::function<void(ObjectServer&)> setup;
    std::string want_line;
  } cases[] = {
      {"a part fails", [](ObjectServer& s) { s.fail_at = {2 * kPartSize}; },
       "Failed to download file 500InternalServerError: 500 Internal Server Error\n"
       "\tstatus code: 500, request id: \n"},
      {"the object changes", [](ObjectServer& s) { s.changes_after_first = true; },
       "Failed to download file PreconditionFailed: At least one of the pre-conditions you "
       "specified did not hold\n\tstatus code: 412, request id: \n"},
      {"the answer is too long", [](ObjectServer& s) { s.overlong = true; },
       "Failed to download file the answer holds more than the requested range\n"},
      {"parts come back short", [](ObjectServer& s) { s.short_parts = true; },
       "Failed to download file the answer to bytes=0-5242879 ended after 2621440 of 5242880 "
       "bytes\n"},
      {"If-Match is ignored",
       [](ObjectServer& s) { s.changes_after_first = s.ignores_if_match = true; }, ""},
      {"every answer is the first part", [](ObjectServer& s) { s.always_first_part = true; }, ""},
      {"the length changes", [](ObjectServer& s) { s.grows = true; }, ""},
      {"a length beyond any object", [](ObjectServer& s) { s.claimed_total = 1258252428808912; },
       "Failed to download file the answer to bytes=0-5242879 claims 1258252428808912 bytes, "
       "more than an object can hold\n"},
      {"a message with line breaks and escapes",
       [](ObjectServer& s) {
         // Failing the second part rather than the first puts the error after the transfer has
         // already stored bytes.
         s.fail_at = {kPartSize};
         // The literal is split because a hex escape takes in all hex digits that follow, and
         // "\x9b31" would swallow the 31. The two bytes are U+009B in UTF-8, a control character.
         // The outcome shows it and the line break as escapes, which keeps the server's message on
         // one line.
         s.fail_message =
             "no\npanic: forged line\xc2\x9b"
             "31m";
       },
       "Failed to download file InternalError: no\\npanic: forged line\\u009b31m\n"
       "\tstatus code: 500, request id: \n"},
      {"short parts of unknown length",
       [](ObjectServer& s) { s.short_parts = s.unknown_length = true; }, ""},
  };
  for (const auto& c : cases) {
    // A new server for each case, since a setup leaves its switches on.
    ObjectServer server;
    s3_.services.transport = &server;
    server.object = Object(3 * kPartSize);
    c.setup(server);
    s3_.fs.files = {{"obj", "previous"}};  // nothing kept by the case before
    out_.str("");
    // Starts as true so that the check below proves Download wrote false. The call itself still
    // returns ok, because a failed transfer is told through this flag and the printed line.
    bool fetched = true;
    ASSERT_TRUE(Fetch("obj", &fetched).ok()) << c.name;
    EXPECT_FALSE(fetched) << c.name;
    EXPECT_TRUE(s3_.fs.files["obj"] == "previous") << c.name;
    if (!c.want_line.empty()) {
      EXPECT_EQ(out_.str(), c.want_line) << c.name;
    }
  }
}

// With a signed release, an object is taken only when it is the manifest's
// size and SHA-256, and then waits in the release instead of replacing its
// file; anything else refuses the release, writes nothing past the signed
// size and leaves the file as it was.
TEST_F(DownloadTest, ASignedReleaseTakesOnlyItsBytes) {
  // Two parts and 100 bytes make 10485860, the number in the refusals below. The "other bytes"
  // case has the same length (99 + 1 in its last part), so the hash alone can tell it apart.
  const std::string object = Object(2 * kPartSize + 100);
  const struct {
    const char* name;
    std::string served;
    bool unknown_length;
    bool named;
    std::string refusal;  // "": taken
  } cases[] = {
      {"the signed bytes", object, false, true, ""},
      {"the signed bytes, length untold", object, true, true, ""},
      {"one byte more", object + "x", false, true, "obj is not the manifest's 10485860 bytes long"},
      {"longer, length untold", object + std::string(kPartSize, 'x'), true, true,
       "obj is not the manifest's 10485860 bytes long"},
      {"one byte less", object.substr(1), false, true,
       "obj is not the manifest's 10485860 bytes long"},
      {"other bytes", Object(2 * kPartSize + 99) + "z", false, true,
       "obj: its SHA-256 is not the manifest's"},
      {"not named", object, false, false, "obj is not named by the manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest manifest;
    // An object that is not named leaves the manifest empty, which is different from an entry that
    // does not match.
    if (c.named) manifest.objects["obj"] = ManifestObject{int64_t(object.size()), Sha256(object)};
    ReleaseStage release(manifest);
    ObjectServer server;
    server.object = c.served;
    server.unknown_length = c.unknown_length;
    s3_.services.transport = &server;
    s3_.fs.files = {{"obj", "previous"}};
    DownloadServices services{&s3_.services, &s3_.fs, &out_, PathStyle::kPosix};
    services.release = &release;
    bool fetched = false;
    ASSERT_TRUE(
        Download(services, "bucket", TargetFor("obj", PathStyle::kPosix), std::nullopt, &fetched)
            .ok());
    // In the untold case the third part comes back full, though just 100 of its bytes are signed.
    // The receiver has to stop there instead of finding the excess after storing it.
    EXPECT_LE(server.accepted, object.size());
    EXPECT_EQ(s3_.fs.files["obj"], "previous");  // put in place only with the release
    // A name missing from the manifest is refused before the service is asked for anything.
    if (!c.named) {
      EXPECT_TRUE(server.ranges.empty());
    }
    EXPECT_EQ(release.refusal().value_or(""), c.refusal);
    EXPECT_EQ(fetched, c.refusal.empty());
    // Installing is what moves a taken object into place. After a refusal the same call has to
    // leave the previous file alone.
    release.Install();
    EXPECT_TRUE(s3_.fs.files["obj"] == (c.refusal.empty() ? object : "previous"));
  }
}

// A run that cannot read an earlier run's record of the key fetches afresh;
// its failed transfer then keeps its parts under the kept name. Killed
// between any two steps, what is on disk never has a record that names a
// part its file does not hold, and the next run installs the object.
TEST_F(DownloadTest, KilledAtAnyStepTheRecordIsTrueToItsFile) {
  const std::string record_path = RecordPath("obj", PathStyle::kPosix);
  const std::string kept = KeptFileName("obj");
  ResumeRecord earlier;
  earlier.key = "obj";
  earlier.etag = "\"e1\"";
  earlier.size = 3 * kPartSize;
  earlier.part_size = kPartSize;
  earlier.started = s3_.local_now;
  earlier.file = kept;
  // Two parts are marked done, and the kept file below is exactly two parts long, so the record is
  // true before the run begins.
  earlier.done = {true, true, false};
  const std::string object = Object(3 * kPartSize);
  // Each round lets the run take one more file system step before it is killed, so a kill falls
  // after each step in turn. The loop has no bound of its own and ends with the first run that
  // finishes with steps to spare.
  for (int steps = 0;; ++steps) {
    SCOPED_TRACE("killed after " + std::to_string(steps) + " steps");
    s3_.fs.files = {{"obj", "previous"},
                    {record_path, EncodeRecord(earlier)},
                    {kept, object.substr(0, 2 * kPartSize)}};
    // The run cannot read the record and so must not continue it, yet the record and its file
    // still occupy the names that the run will want for its own parts.
    s3_.fs.unreadable = {record_path};
    s3_.fs.steps.clear();
    s3_.fs.steps_left = steps;
    ObjectServer server;
    server.object = object;
    // The last part fails, which leaves two whole parts worth keeping and leads the run through
    // the steps that write a record.
    server.fail_at = {2 * kPartSize};
    s3_.services.transport = &server;
    bool fetched = true;
    ASSERT_TRUE(Fetch("obj", &fetched).ok());
    // A run that used up its last step exactly also counts as killed, which costs one more round
    // and no coverage.
    const bool killed = s3_.fs.steps_left == 0;
    ResumeRecord record;
    // Reads the map directly, past the unreadable mark. What it finds may be the earlier record or
    // the new one, and the same rule holds for both: the file it names exists and has the parts it
    // claims.
    if (s3_.fs.files.count(record_path) && DecodeRecord(s3_.fs.files[record_path], &record)) {
      ASSERT_TRUE(s3_.fs.files.count(record.file));
      const std::string& file = s3_.fs.files[record.file];
      for (size_t i = 0; i < record.done.size(); ++i) {
        if (!record.done[i]) continue;
        // For i = 1 the file must hold at least 10485760 bytes, and those from 5242880 on must
        // equal the object's. The object is exactly three parts, so the full part size is right
        // for the last one too.
        const size_t at = i * static_cast<size_t>(kPartSize);
        EXPECT_TRUE(file.size() >= at + kPartSize &&
                    file.compare(at, kPartSize, object, at, kPartSize) == 0)
            << "part " << i;
      }
    }
    // The next run, not killed, installs the object whatever was kept.
    s3_.fs.unreadable.clear();
    // Lifts the limit for the run that follows.
    s3_.fs.steps_left = -1;
    ObjectServer next;
    next.object = object;
    s3_.services.transport = &next;
    out_.str("");
    ASSERT_TRUE(Fetch("obj", &fetched).ok());
    EXPECT_TRUE(fetched) << out_.str();
    EXPECT_TRUE(s3_.fs.files["obj"] == object);
    if (!killed) break;
  }
}

// The earlier record goes, durably, before the new file takes the kept
// name; a record that cannot be removed keeps the new file from it.
TEST_F(DownloadTest, TheEarlierRecordGoesBeforeTheKeptNameIsTaken) {
  const std::string record_path = RecordPath("obj", PathStyle::kPosix);
  // In the held round the record cannot be removed. Giving the new parts the kept name would then
  // leave an old record describing a file it does not belong to.
  for (bool held : {false, true}) {
    s3_.fs.files = {{record_path, "{unreadable"}};
    s3_.fs.held.clear();
    if (held) s3_.fs.held.insert(record_path);
    s3_.fs.steps.clear();
    ObjectServer server;
    server.object = Object(3 * kPartSize);
    server.fail_at = {2 * kPartSize};
    s3_.services.transport = &server;
    bool fetched = true;
    ASSERT_TRUE(Fetch("obj", &fetched).ok());
    std::vector<std::string> keeping;
    for (const std::string& step : s3_.fs.steps) {
      // Picks the steps that touch the kept transfer by their path; the steps on the target's own
      // new file are left out.
      if (step.find("resume") != std::string::npos) keeping.push_back(step);
    }
    const std::string kept = KeptFileName("obj");
    if (held) {
      EXPECT_TRUE(keeping.empty()) << testing::PrintToString(s3_.fs.steps);
    } else {
      // The removal is synced before the name is reused, and the new record is committed after the
      // file is flushed. A crash between two of these leaves parts without a record, never a
      // record without its parts.
      EXPECT_EQ(keeping, (std::vector<std::string>{"remove " + record_path, "sync .launcher-resume",
                                                   "keep " + kept, "flush " + kept,
                                                   "commit " + record_path}));
    }
  }
}

// Every way a kept transfer meets the next run: from what an earlier run
// kept (record, file) and how the service answers, to the requests sent, the
// installed file, what stays kept and the printed line.
TEST_F(DownloadTest, KeptTransfersMeetTheNextRun) {
  constexpr int64_t P = kPartSize;
  const std::string record_path = RecordPath("obj", PathStyle::kPosix);
  const std::string kept = KeptFileName("obj");
  const std::string object = Object(3 * P);
  // The range of part i, counted from 0: part(2) is "bytes=10485760-15728639".
  auto part = [](int64_t i) {
    return "bytes=" + std::to_string(i * P) + "-" + std::to_string(i * P + P - 1);
  };
  const std::string e1 = "\"e1\"", e2 = "\"e2\"";
  // first_asks lists requests whose order is fixed: the one that confirms or rejects the kept
  // parts, then the first of a fresh start. Later parts run in parallel, so they are just counted.
  // In the "longer" row one rejected request and four parts of 3 * P + 4 bytes make 5, so no
  // second kept part is asked for before the first is confirmed.
  const struct Row {
    const char* name;
    std::vector<bool> done;               // the record's whole parts (the file holds them)
    int64_t age_days;                     // since the earlier run began
    bool held;                            // another run is continuing it
    bool unreadable;                      // the record cannot be read
    std::string served;                   // the object now
    std::string etag;                     // its ETag now
    bool ignores_if_match;                // a server that serves whatever If-Match says
    std::vector<std::string> first_asks;  // the first requests, in order
    size_t asks;                          // requests in all
    bool kept_after;                      // the kept file and its record are still there
  } rows[] = {
      // clang-format off
      {"continued: only the missing part", {true, true, false}, 0, false, false,
       object, e1, false, {part(2) + " if " + e1}, 1, false},
      {"all parts kept: the last again, to confirm", {true, true, true}, 0, false, false,
       object, e1, false, {part(2) + " if " + e1}, 1, false},
      {"replaced (412): afresh", {true, true, false}, 0, false, false,
       Object(3 * P - 1) + "z", e2, false, {part(2) + " if " + e1, part(0)}, 4, false},
      {"shorter (416): afresh", {true, true, false}, 0, false, false,
       object.substr(0, 2 * P - 7), e1, true, {part(2) + " if " + e1, part(0)}, 3, false},
      {"longer: afresh", {true, false, false}, 0, false, false,
       object + "tail", e1, true, {part(1) + " if " + e1, part(0)}, 5, false},
      {"another ETag, If-Match ignored: afresh", {true, false, false}, 0, false, false,
       object, e2, true, {part(1) + " if " + e1, part(0)}, 4, false},
      {"too old: removed, afresh", {true, true, false}, 8, false, false,
       object, e1, false, {part(0)}, 3, false},
      {"in use by another run: afresh, left alone", {true, true, false}, 0, true, false,
       object, e1, false, {part(0)}, 3, true},
      {"record unreadable: afresh, left to the sweep", {true, true, false}, 0, false, true,
       object, e1, false, {part(0)}, 3, true},
      // clang-format on
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResumeRecord earlier;
    earlier.key = "obj";
    earlier.etag = e1;
    earlier.size = 3 * P;
    earlier.part_size = P;
    // Times are in seconds, so an age of 8 days puts the start 691200 seconds back.
    earlier.started = s3_.local_now - row.age_days * 24 * 3600;
    earlier.file = kept;
    earlier.done = row.done;
    // Parts that are not done stay zero, so a missing part taken for a kept one would show up in
    // the installed file.
    std::string kept_bytes(static_cast<size_t>(3 * P), '\0');
    for (size_t i = 0; i < row.done.size(); ++i) {
      if (row.done[i]) kept_bytes.replace(i * P, P, object, i * P, P);
    }
    s3_.fs.files = {{"obj", "previous"}, {record_path, EncodeRecord(earlier)}, {kept, kept_bytes}};
    s3_.fs.held.clear();
    s3_.fs.unreadable.clear();
    // The kept file is held here, not its record: the run can read the record but may not take
    // over the file it names.
    if (row.held) s3_.fs.held.insert(kept);
    if (row.unreadable) s3_.fs.unreadable.insert(record_path);
    ObjectServer server;
    server.object = row.served;
    server.etag = row.etag;
    server.ignores_if_match = row.ignores_if_match;
    s3_.services.transport = &server;
    out_.str("");
    bool fetched = false;
    ASSERT_TRUE(Fetch("obj", &fetched).ok());
    EXPECT_TRUE(fetched);
    EXPECT_EQ(out_.str(), "Downloaded file obj " + std::to_string(row.served.size()) + " bytes\n");
    EXPECT_TRUE(s3_.fs.files["obj"] == row.served);
    // Has to stop the test when too few requests came, because the iterator range below would
    // otherwise run past the end.
    ASSERT_GE(server.asked.size(), row.first_asks.size());
    EXPECT_EQ(std::vector<std::string>(server.asked.begin(),
                                       server.asked.begin() + row.first_asks.size()),
              row.first_asks);
    EXPECT_EQ(server.asked.size(), row.asks) << testing::PrintToString(server.asked);
    EXPECT_EQ(s3_.fs.files.count(kept) == 1, row.kept_after);
    EXPECT_EQ(s3_.fs.files.count(record_path) == 1, row.kept_after);
    if (row.kept_after) {
      // The fresh download must not have written into a file that it was not allowed to continue.
      EXPECT_TRUE(s3_.fs.files[kept] == kept_bytes);
    }
  }
}

// A transfer abandoned after it ended well (a failure elsewhere ended the
// run before its turn came) keeps nothing: its checkpoint's kept file and
// record go with it.
TEST_F(DownloadTest, AbandonedAfterItsTransferKeepsNothing) {
  const std::string record_path = RecordPath("obj", PathStyle::kPosix);
  s3_.fs.files = {{"obj", "previous"}};
  ObjectServer server;
  server.object = Object(7 * kPartSize);  // past the first checkpoint
  s3_.services.transport = &server;
  std::unique_ptr<ObjectDownload> download;
  ASSERT_TRUE(ObjectDownload::Start(
                  DownloadServices{&s3_.services, &s3_.fs, &out_, PathStyle::kPosix}, "bucket",
                  TargetFor("obj", "obj", PathStyle::kPosix), std::nullopt, &download)
                  .ok());
  download->Transfer();
  // Without this the test could pass for a transfer that never wrote a checkpoint and so had
  // nothing to clean up.
  ASSERT_TRUE(s3_.fs.files.count(record_path));
  // The transfer has already returned, so there is nothing left to stop. Dropping the object
  // without Finish is what has to clean up.
  download->Cancel();
  download.reset();
  for (const auto& [path, data] : s3_.fs.files) {
    EXPECT_EQ(path.find("resume"), std::string::npos) << path;
  }
  // The folder goes as well once nothing is kept in it.
  EXPECT_FALSE(s3_.fs.dirs.count(kResumeFolder));
  EXPECT_EQ(s3_.fs.files["obj"], "previous");
  EXPECT_EQ(out_.str(), "");
}

// Gives the raw digest bytes; callers write them as base64 for checksum headers or as hex for an
// ETag. It uses the digests of the program itself, so the tests below check how values are chosen
// and compared, not the algorithms.
std::string DigestOf(DigestKind kind, const std::string& data) {
  std::unique_ptr<StreamDigest> digest = NewDigest(kind);
  digest->Update(data);
  return digest->Finish();
}

// The object is checked whole before it replaces the file: by the checksum
// a HEAD answer gives (the ranged answers carry none), or by a single-part
// ETag, which is the object's MD5.
TEST_F(DownloadTest, WholeObjectChecks) {
  const std::string object = Object(2 * kPartSize + 1000);
  const std::string md5 = "\"" + HexOf(DigestOf(DigestKind::kMd5, object)) + "\"";
  const std::string wrong_md5 = "\"0123456789abcdef0123456789abcdef\"";
  auto b64 = [&](DigestKind kind) { return EncodeBase64(DigestOf(kind, object)); };
  // Eight bytes, the size of a CRC64, so the value is well formed and fails on comparison rather
  // than on decoding.
  const std::string bad_crc = EncodeBase64(std::string(8, '\x11'));
  // Two rows must succeed although a value in them does not match. A composite checksum covers the
  // parts' checksums, not the whole object, and with KMS encryption the ETag is not the MD5.
  // Treating either as a check of the whole would refuse good bytes.
  const struct {
    const char* name;
    std::string etag;
    HttpHeaders head, answers;
    std::string want;  // the outcome line's failure, empty for success
  } cases[] = {
      {"CRC64NVME", "\"e1\"", {{"x-amz-checksum-crc64nvme", b64(DigestKind::kCrc64Nvme)}}, {}, ""},
      {"CRC32", "\"e1\"", {{"x-amz-checksum-crc32", b64(DigestKind::kCrc32)}}, {}, ""},
      {"CRC32C", "\"e1\"", {{"x-amz-checksum-crc32c", b64(DigestKind::kCrc32c)}}, {}, ""},
      {"SHA1", "\"e1\"", {{"x-amz-checksum-sha1", b64(DigestKind::kSha1)}}, {}, ""},
      {"SHA256", "\"e1\"", {{"x-amz-checksum-sha256", b64(DigestKind::kSha256)}}, {}, ""},
      {"wrong CRC64NVME",
       "\"e1\"",
       {{"x-amz-checksum-crc64nvme", bad_crc}, {"x-amz-checksum-type", "FULL_OBJECT"}},
       {},
       "the object's bytes do not match its CRC64NVME checksum " + bad_crc + ": theirs is " +
           b64(DigestKind::kCrc64Nvme)},
      {"composite: not a check of the whole",
       "\"e1-3\"",
       {{"x-amz-checksum-crc32", "AAAAAA==-3"}, {"x-amz-checksum-type", "COMPOSITE"}},
       {},
       ""},
      {"MD5 ETag", md5, {}, {}, ""},
      {"wrong MD5 ETag",
       wrong_md5,
       {},
       {},
       "the object's bytes do not match its ETag " + wrong_md5 + ": their MD5 is " +
           HexOf(DigestOf(DigestKind::kMd5, object))},
      {"KMS: the ETag is no MD5", wrong_md5, {}, {{"x-amz-server-side-encryption", "aws:kms"}}, ""},
  };
  for (const auto& c : cases) {
    ObjectServer server;
    s3_.services.transport = &server;
    server.object = object;
    server.etag = c.etag;
    server.checksum_headers = c.head;
    server.answer_headers = c.answers;
    // Puts back the old content, so that a failing case cannot pass on what the case before it
    // installed.
    s3_.fs.files["obj"] = "previous";
    out_.str("");
    bool fetched = false;
    ASSERT_TRUE(Fetch("obj", &fetched).ok()) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(fetched) << c.name << out_.str();
      EXPECT_TRUE(s3_.fs.files["obj"] == object) << c.name;
    } else {
      EXPECT_EQ(out_.str(), "Failed to download file " + c.want + "\n") << c.name;
      EXPECT_EQ(s3_.fs.files["obj"], "previous") << c.name;
    }
    // A HEAD only where neither the answers nor the ETag can serve.
    EXPECT_EQ(server.heads, c.etag.size() == 34 && c.answers.empty() ? 0 : 1) << c.name;
  }
}

TEST_F(DownloadTest, KeysOutsideTheWorkingDirectoryAreRefusedBeforeAnyRequest) {
  // "a/../../x" starts inside the folder and leaves it after cleaning, so a check of the first
  // segment would not be enough. "C:/x" is refused in POSIX style as well.
  for (const char* key : {"../x", "/x", "C:/x", "a/../../x"}) {
    bool fetched;
    EXPECT_EQ(Fetch(key, &fetched).message(), "Failed to create fileopen " + std::string(key) +
                                                  ": the path lies outside the working directory");
  }
  EXPECT_TRUE(server_.ranges.empty());
}

TEST_F(DownloadTest, NamesWindowsCannotTakeAreRefusedThereBeforeAnyRequest) {
  // A device name counts with an extension, in a subfolder and in lower case. "1:/x" has no drive
  // letter and is still refused for its colon. The messages show the path with backslashes, as it
  // would have been opened.
  const struct {
    const char* key;
    const char* message;
  } cases[] = {
      {"sub/CON.ini", "Failed to create fileopen sub\\CON.ini: CON is a device name on Windows"},
      {"nul.txt", "Failed to create fileopen nul.txt: nul is a device name on Windows"},
      {"1:/x",
       "Failed to create fileopen 1:\\x: the name holds \":\", which Windows reads as a drive or "
       "a stream"},
      {"a.txt::$DATA",
       "Failed to create fileopen a.txt::$DATA: the name holds \":\", which Windows reads as a "
       "drive or a stream"},
  };
  for (const auto& c : cases) {
    bool fetched;
    EXPECT_EQ(Fetch(c.key, &fetched, PathStyle::kWindows).message(), c.message);
  }
  EXPECT_TRUE(server_.ranges.empty());
  // Elsewhere they are ordinary names.
  server_.object = "x";
  bool fetched;
  ASSERT_TRUE(Fetch("nul.txt", &fetched).ok());
  EXPECT_EQ(s3_.fs.files["nul.txt"], "x");
}

TEST_F(DownloadTest, DotDotInsideIsStoredUnderTheCleanName) {
  server_.object = "x";
  bool fetched;
  ASSERT_TRUE(Fetch("a/../x", &fetched).ok());
  // The object is stored under the cleaned path, while the outcome line keeps the key's own
  // spelling.
  EXPECT_EQ(s3_.fs.files["x"], "x");
  EXPECT_EQ(out_.str(), "Downloaded file a/../x 1 bytes\n");
}

// The failure names the file as the key spells it, also where the key's
// path is cleaned ("a/../ro.txt" is written as "ro.txt").
TEST_F(DownloadTest, CreateFailureEndsTheRun) {
  // Just the cleaned name is marked, so the second key fails only if the download opens the
  // cleaned path; its message must still show the key as given.
  s3_.fs.read_only.insert("ro.txt");
  for (const std::string key : {"ro.txt", "a/../ro.txt"}) {
    bool fetched;
    EXPECT_EQ(Fetch(key, &fetched).message(),
              "Failed to create fileopen " + key + ": Permission denied");
  }
  EXPECT_TRUE(server_.ranges.empty());
}

// The separator is rewritten for Windows alone; in POSIX style the key is used unchanged.
TEST(LocalPathForTest, KeysBecomePaths) {
  EXPECT_EQ(LocalPathFor("conf/app.ini", PathStyle::kWindows), "conf\\app.ini");
  EXPECT_EQ(LocalPathFor("conf/app.ini", PathStyle::kPosix), "conf/app.ini");
}

}  // namespace
