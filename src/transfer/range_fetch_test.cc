/*
 * Drives RangeFetcher against a fake S3 transport with scripted answers and looks at both sides of
 * it: what reached the sink and the result, and which If-Match went out. The first test takes a
 * table of good and bad answers through First or Next, one fresh fake per row. The second lets the
 * answer be good and the sink fail.
 */
#include "transfer/range_fetch.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace {

// The message is a plain "m", which the 412 and 416 rows expect to find again after the code in
// the status text.
std::string ErrorBody(const std::string& code) {
  return "<Error><Code>" + code + "</Code><Message>m</Message></Error>";
}

// One request against one scripted answer: what reached the sink, and what
// the fetcher made of the answer.
TEST(RangeFetcherTest, EveryAnswerIsCheckedBeforeItsBytesCount) {
  using Answer = ScriptedTransport::Answer;
  // Both shapes have the same ETag, so rows that use them with a matching answer differ only in
  // whether the length is known.
  const ObjectShape known{100, "\"e\""};
  const ObjectShape unknown{-1, "\"e\""};
  // Defaults carry meaning. A row with an error but no code expects kFailed, and one without
  // `want_sunk` demands that no byte reached the sink, which is how refusal before delivery is
  // shown. `want_told` counts only for first requests that succeed.
  const struct {
    const char* name;
    ByteRange range;
    const ObjectShape* shape;  // null: the first request
    Answer answer;
    std::string want_error;  // "": the bytes arrive
    StatusCode want_code = StatusCode::kOk;
    std::string want_sunk;  // "<offset>:<bytes>"
    ObjectShape want_told = {};
  } cases[] = {
      {"first part",
       {0, 10},
       nullptr,
       Answer{206, "", {{"Content-Range", "bytes 0-9/100"}, {"ETag", "\"e\""}}, "0123456789"},
       "",
       StatusCode::kOk,
       "0:0123456789",
       {100, "\"e\""}},
      {"the whole object, from a server without ranges",
       {0, 10},
       nullptr,
       Answer{200, "", {{"Content-Length", "5"}, {"ETag", "\"e\""}}, "01234"},
       "",
       StatusCode::kOk,
       "0:01234",
       {5, "\"e\""}},
      {"the whole object, larger than the range",
       {0, 10},
       nullptr,
       Answer{200, "", {{"Content-Length", "20"}}, std::string(20, 'x')},
       "the answer to bytes=0-9 carries no usable Content-Range"},
      {"the last bytes",
       {0, 10, true},
       nullptr,
       Answer{206, "", {{"Content-Range", "bytes 90-99/100"}, {"ETag", "\"e\""}}, "abcdefghij"},
       "",
       StatusCode::kOk,
       "90:abcdefghij",
       {100, "\"e\""}},
      {"the last bytes of a short object",
       {0, 10, true},
       nullptr,
       Answer{206, "", {{"Content-Range", "bytes 0-3/4"}}, "abcd"},
       "",
       StatusCode::kOk,
       "0:abcd",
       {4, ""}},
      {"not the last bytes",
       {0, 10, true},
       nullptr,
       Answer{206, "", {{"Content-Range", "bytes 80-89/100"}}, "abcdefghij"},
       "the answer to bytes=-10 holds \"bytes 80-89/100\""},
      {"a length beyond any object",
       {0, 10},
       nullptr,
       Answer{206, "", {{"Content-Range", "bytes 0-9/9999999999999999"}}, "0123456789"},
       "the answer to bytes=0-9 claims 9999999999999999 bytes, more than an object can hold"},
      {"a Content-Range that is none",
       {0, 10},
       nullptr,
       Answer{206, "", {{"Content-Range", "bytes 9-0/100"}}, "0123456789"},
       "invalid Content-Range \"bytes 9-0/100\" in the answer to bytes=0-9"},
      {"a later part",
       {50, 10},
       &known,
       Answer{206, "", {{"Content-Range", "bytes 50-59/100"}, {"ETag", "\"e\""}}, "0123456789"},
       "",
       StatusCode::kOk,
       "50:0123456789"},
      {"the last part, cut at the end",
       {95, 10},
       &known,
       Answer{206, "", {{"Content-Range", "bytes 95-99/100"}, {"ETag", "\"e\""}}, "01234"},
       "",
       StatusCode::kOk,
       "95:01234"},
      {"another object",
       {50, 10},
       &known,
       Answer{206, "", {{"Content-Range", "bytes 50-59/100"}, {"ETag", "\"f\""}}, "0123456789"},
       "the object changed during the transfer: the answer to bytes=50-59 has ETag \"f\", the "
       "first answer \"e\"",
       StatusCode::kPreconditionFailed},
      {"another length",
       {50, 10},
       &known,
       Answer{206, "", {{"Content-Range", "bytes 50-59/200"}, {"ETag", "\"e\""}}, "0123456789"},
       "the answer to bytes=50-59 holds \"bytes 50-59/200\""},
      {"another range",
       {50, 10},
       &known,
       Answer{206, "", {{"Content-Range", "bytes 0-9/100"}, {"ETag", "\"e\""}}, "0123456789"},
       "the answer to bytes=50-59 holds \"bytes 0-9/100\""},
      {"no Content-Range on a later part",
       {50, 10},
       &known,
       Answer{200, "", {{"Content-Length", "10"}, {"ETag", "\"e\""}}, "0123456789"},
       "the answer to bytes=50-59 carries no usable Content-Range"},
      {"a length not told",
       {10, 10},
       &unknown,
       Answer{206, "", {{"Content-Range", "bytes 10-14/*"}, {"ETag", "\"e\""}}, "01234"},
       "",
       StatusCode::kOk,
       "10:01234"},
      {"a length told late",
       {10, 10},
       &unknown,
       Answer{206, "", {{"Content-Range", "bytes 10-19/100"}, {"ETag", "\"e\""}}, "0123456789"},
       "the answer to bytes=10-19 holds \"bytes 10-19/100\""},
      {"more bytes than the range",
       {0, 10},
       nullptr,
       Answer{206, "", {{"Content-Range", "bytes 0-9/100"}}, "0123456789XY"},
       "the answer holds more than the requested range",
       StatusCode::kFailed,
       "0:0123456789"},
      {"fewer bytes than the range",
       {0, 10},
       nullptr,
       Answer{206, "", {{"Content-Range", "bytes 0-9/100"}}, "01234"},
       "the answer to bytes=0-9 ended after 5 of 10 bytes",
       StatusCode::kFailed,
       "0:01234"},
      {"412",
       {50, 10},
       &known,
       Answer{412, "", {}, ErrorBody("PreconditionFailed")},
       "PreconditionFailed: m\n\tstatus code: 412, request id: ",
       StatusCode::kPreconditionFailed},
      {"416",
       {0, 10},
       nullptr,
       Answer{416, "", {}, ErrorBody("InvalidRange")},
       "InvalidRange: m\n\tstatus code: 416, request id: ",
       StatusCode::kRangeNotSatisfiable},
  };
  // A new fake for each row keeps its request list separate, so the later count of one request
  // covers this row alone.
  for (const auto& c : cases) {
    FakeS3 s3;
    s3.env["AWS_ACCESS_KEY_ID"] = "AKID";
    s3.env["AWS_SECRET_ACCESS_KEY"] = "SECRET";
    s3.transport.script = {c.answer};
    // These are named variables because the fetcher keeps references to both strings; temporaries
    // made from literals would be gone before the request runs.
    const std::string bucket = "bucket", key = "obj";
    // Without slots, SlotHold does nothing and the number of requests is not bounded.
    RangeFetcher fetcher(s3.services, nullptr, bucket, key);
    std::string sunk;
    const RangeSink sink = [&](int64_t offset, std::string_view data) {
      // Only the first chunk's offset is noted and later chunks are appended, so the expected text
      // does not depend on how the body is split.
      if (sunk.empty()) sunk = std::to_string(offset) + ":";
      sunk.append(data);
      return Status();
    };
    ObjectShape told;
    // A row's shape picks the method: null means First, which fills `told`, and otherwise Next,
    // which has no such output.
    const RangeResult r = c.shape ? fetcher.Next(c.range, *c.shape, sink, CrcKind::kCrc32)
                                  : fetcher.First(c.range, "", sink, &told, CrcKind::kCrc32);
    EXPECT_EQ(r.status.message(), c.want_error) << c.name;
    // No error text means kOk. With an error, a code left at kOk stands for kFailed, and another
    // code is taken as written, as kPreconditionFailed is for the changed ETag.
    EXPECT_EQ(r.status.code(), c.want_error.empty()             ? StatusCode::kOk
                               : c.want_code == StatusCode::kOk ? StatusCode::kFailed
                                                                : c.want_code)
        << c.name;
    EXPECT_EQ(sunk, c.want_sunk) << c.name;
    // Cuts off the offset at the first colon: "95:01234" leaves "01234".
    const std::string bytes = sunk.empty() ? "" : sunk.substr(sunk.find(':') + 1);
    // This holds for failures too: the overlong answer counts the 10 bytes that fit out of 12, the
    // short one 5, and an answer refused by its headers 0.
    EXPECT_EQ(r.bytes, static_cast<int64_t>(bytes.size())) << c.name;
    // The whole body is hashed at once here, while the fetcher goes chunk by chunk. Rows that sank
    // nothing need the CRC of no bytes to be 0, the value a result starts with.
    EXPECT_EQ(r.crc, CrcOf(CrcKind::kCrc32, 0, bytes)) << c.name;
    if (!c.shape && c.want_error.empty()) {
      EXPECT_EQ(told.total, c.want_told.total) << c.name;
      EXPECT_EQ(told.etag, c.want_told.etag) << c.name;
    }
    // A later part asks for the first answer's object.
    ASSERT_EQ(s3.transport.requests.size(), 1u) << c.name;
    // The size is asserted rather than expected because this index needs an entry. Exactly one
    // request also shows that none of these failures is retried.
    const HttpRequest& sent = s3.transport.requests[0];
    std::string if_match;
    for (const auto& [name, value] : sent.headers) {
      // The comparison minds case, so it relies on recorded names being in lower case, although
      // Fetch writes "If-Match". Without the header `if_match` stays empty, as the first requests
      // expect.
      if (name == "if-match") if_match = value;
    }
    EXPECT_EQ(if_match, c.shape ? c.shape->etag : "") << c.name;
  }
}

// A sink that refuses ends the request with its own failure.
TEST(RangeFetcherTest, ASinkFailureEndsTheRequest) {
  FakeS3 s3;
  s3.env["AWS_ACCESS_KEY_ID"] = "AKID";
  s3.env["AWS_SECRET_ACCESS_KEY"] = "SECRET";
  // The headers fit the range asked, so only the sink can make this request fail.
  s3.transport.script = {ScriptedTransport::Answer{
      206, "", {{"Content-Range", "bytes 0-9/100"}, {"ETag", "\"e\""}}, "0123456789"}};
  const std::string bucket = "bucket", key = "obj";
  RangeFetcher fetcher(s3.services, nullptr, bucket, key);
  ObjectShape told;
  // The If-Match value differs from the answer's ETag on purpose of the row's setup: a first
  // request has no known shape, so CheckAnswer does not compare ETags and the bytes get as far as
  // the sink.
  const RangeResult r = fetcher.First(
      {0, 10}, "\"kept\"",
      [](int64_t, std::string_view) { return Status::Error("write obj: No space left on device"); },
      &told);
  // The sink's own text must come through, not the general "transfer aborted" that Fetch uses when
  // no reason was kept.
  EXPECT_EQ(r.status.message(), "write obj: No space left on device");
  // A refusing sink is an abort from this side, so a caller can tell a full disk from a failed
  // request.
  EXPECT_FALSE(r.request_failed);
  // The sink was offered 10 bytes but took none, and bytes count only once it has accepted them.
  EXPECT_EQ(r.bytes, 0);
}

}  // namespace
