/*
 * Asks for one byte range per request and lets bytes reach the sink only once the answer's headers
 * fit the range asked and what is already known of the object. First and Next differ in whether an
 * ObjectShape is known; both end in Fetch, whose body callback runs CheckAnswer on the first chunk
 * and then passes on, counts and optionally checksums the bytes. Each runs Fetch for many ranges
 * in parallel and needs a shape beforehand, such as the one First fills in. Failures come back in
 * the result's status, beside the count of bytes the sink had already taken.
 */
#include "transfer/range_fetch.h"

#include <algorithm>

#include "base/codec.h"
#include "base/text.h"

namespace {

// The kind of a failed request that a caller acts on.
StatusCode CodeOf(const S3Failure& failure) {
  if (failure.kind != S3Failure::kService) return StatusCode::kFailed;
  // Fetch sends If-Match when it has an ETag, so a 412 means that the object was replaced.
  if (failure.status == 412) return StatusCode::kPreconditionFailed;
  if (failure.status == 416) return StatusCode::kRangeNotSatisfiable;
  return StatusCode::kFailed;
}

// Checks that an answer is the range that was asked for, of the object
// `known` describes (the first answer: none, and `*told` is set), before
// any of its bytes count. Returns the offset of its first byte and the
// number of bytes it must hold, or fails.
Status CheckAnswer(const HttpResponse& r, const ByteRange& asked, const ObjectShape* known,
                   ObjectShape* told, int64_t* first_byte, int64_t* length) {
  const std::string text = asked.Text();
  const std::optional<std::string> etag = r.Header("ETag");
  // A missing ETag counts as a change when the first answer had one. If the first had none, there
  // is nothing to compare and the test is skipped. The code is the one a 412 gets, so callers
  // handle both alike.
  if (known && !known->etag.empty() && etag.value_or("") != known->etag) {
    return Status::Error("the object changed during the transfer: the answer to " + text +
                             " has ETag " + QuoteOutside(etag.value_or("(none)")) +
                             ", the first answer " + QuoteOutside(known->etag),
                         StatusCode::kPreconditionFailed);
  }
  const std::optional<std::string> range = r.Header("Content-Range");
  if (!range) {
    // A server that ignores ranges sends the whole object, which is only
    // the asked range when it is the first and the object fits in it.
    int64_t size;
    const std::optional<std::string> size_text = r.Header("Content-Length");
    // For bytes 0-9, a Content-Length of 5 is accepted as the whole object and one of 20 is
    // refused. Later and suffix requests never take this way, as their bytes could not be placed.
    if (!known && !asked.suffix && asked.start == 0 && r.status == 200 && size_text &&
        ParseInt64(*size_text, &size) && size >= 0 && size <= asked.length) {
      *told = ObjectShape{size, etag.value_or("")};
      *first_byte = 0;
      *length = size;
      return Status();
    }
    return Status::Error("the answer to " + text + " carries no usable Content-Range");
  }
  int64_t got_first, got_last, total;
  if (!ParseContentRange(*range, &got_first, &got_last, &total)) {
    return Status::Error("invalid Content-Range \"" + QuoteOutside(*range) +
                         "\" in the answer to " + text);
  }
  // A total of "*" arrives as -1 and passes.
  if (!known && total > kMaxObjectSize) {
    return Status::Error("the answer to " + text + " claims " + std::to_string(total) +
                         " bytes, more than an object can hold");
  }
  const int64_t expected_total = known ? known->total : total;
  bool fits;
  if (asked.suffix) {
    // The last 10 bytes of 100 must be 90-99, and of a 4-byte object 0-3, as max keeps the start
    // from going below zero. A total of "*" is refused, since it does not show where the end is.
    fits = total >= 0 && got_first == std::max<int64_t>(0, total - asked.length) &&
           got_last + 1 == total;
  } else if (expected_total >= 0) {
    // The end is cut at the object's length: start 95 and length 10 in 100 bytes must end at
    // min(105, 100) - 1 = 99.
    fits = got_first == asked.start && total == expected_total &&
           got_last == std::min(asked.start + asked.length, expected_total) - 1;
  } else {
    // With the length unknown, the answer may stop early but not run past the range. If the first
    // answer gave no length, a later one that gives it is refused too.
    fits = got_first == asked.start && total < 0 && got_last < asked.start + asked.length;
  }
  if (!fits)
    return Status::Error("the answer to " + text + " holds \"" + QuoteOutside(*range) + "\"");
  if (!known) *told = ObjectShape{total, etag.value_or("")};
  *first_byte = got_first;
  *length = got_last - got_first + 1;
  return Status();
}

}  // namespace

bool ParseContentRange(const std::string& text, int64_t* first, int64_t* last, int64_t* total) {
  if (!text.starts_with("bytes ")) return false;
  // The prefix holds neither character, so both positions are at least 6 and the substr lengths
  // below cannot wrap. In "bytes 0-9/100" the dash is at 7 and the slash at 9.
  const size_t dash = text.find('-'), slash = text.find('/');
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
  const std::string total_text = text.substr(slash + 1);
  *total = -1;
  // The outputs may already be written when this returns false, so use them only on true.
  return ParseInt64(text.substr(6, dash - 6), first) &&
         ParseInt64(text.substr(dash + 1, slash - dash - 1), last) && *first >= 0 &&
         *last >= *first &&
         (total_text == "*" || (ParseInt64(total_text, total) && *total > *last));
}

std::string ByteRange::Text() const {
  if (suffix) return "bytes=-" + std::to_string(length);
  // HTTP ranges include their last byte, hence the -1: start 50 and length 10 give "bytes=50-59".
  // The length must be at least 1, or the last byte would come before the first.
  return "bytes=" + std::to_string(start) + "-" + std::to_string(start + length - 1);
}

RangeResult RangeFetcher::First(const ByteRange& range, const std::string& if_match,
                                const RangeSink& sink, ObjectShape* shape,
                                std::optional<CrcKind> crc) {
  return Fetch(range, nullptr, if_match, sink, shape, crc);
}

RangeResult RangeFetcher::Next(const ByteRange& range, const ObjectShape& shape,
                               const RangeSink& sink, std::optional<CrcKind> crc) {
  // The known ETag goes out as If-Match, so the service itself can refuse a replaced object before
  // sending any of it.
  return Fetch(range, &shape, shape.etag, sink, nullptr, crc);
}

RangeResult RangeFetcher::Fetch(const ByteRange& range, const ObjectShape* known,
                                const std::string& if_match, const RangeSink& sink,
                                ObjectShape* told, std::optional<CrcKind> crc) {
  HttpHeaders headers = {{"Range", range.Text()}, {"x-amz-checksum-mode", "ENABLED"}};
  if (!if_match.empty()) headers.emplace_back("If-Match", if_match);
  RangeResult result;
  ObjectShape shape;
  // A negative `expected` marks the answer as not yet checked; CheckAnswer sets it to zero or more
  // on success.
  int64_t first_byte = 0, expected = -1;
  std::optional<Status> stopped;  // why the body was refused
  const BodySink body = [&](std::string_view data) {
    if (expected < 0) {
      // This reads the headers from result.answer, so they must be in place before the first chunk
      // arrives.
      Status checked = CheckAnswer(result.answer, range, known, &shape, &first_byte, &expected);
      if (!checked.ok()) {
        stopped = std::move(checked);
        return false;
      }
      if (told) *told = shape;
    }
    const int64_t room = expected - result.bytes;
    const bool too_long = static_cast<int64_t>(data.size()) > room;
    if (too_long) data = data.substr(0, static_cast<size_t>(room));
    // The offset uses the count before this chunk is added. Count and CRC move on only after the
    // sink accepts, so both describe just the bytes it took.
    if (Status put = sink(first_byte + result.bytes, data); !put.ok()) {
      stopped = std::move(put);
      return false;
    }
    result.bytes += static_cast<int64_t>(data.size());
    // The CRC so far is the seed for the next chunk, which gives the same value however the body
    // is split.
    if (crc) result.crc = CrcOf(*crc, result.crc, data);
    if (too_long) stopped = Status::Error("the answer holds more than the requested range");
    return !too_long;
  };
  bool ok;
  {
    // The inner scope gives the slot back as soon as the request ends, before the result is worked
    // out.
    SlotHold hold(slots_);
    ok = client_.Get(bucket_, key_, "", headers, &result.answer, body, &result.failure);
  }
  if (!ok) {
    // An abort comes from the body callback returning false, so it is not counted as a failure of
    // the service or the transport, and the reason kept in `stopped` becomes the status.
    result.request_failed = result.failure.kind != S3Failure::kAborted;
    result.status = result.failure.kind == S3Failure::kAborted
                        ? stopped.value_or(Status::Error("transfer aborted"))
                        : Status::Error(S3ErrorText(result.failure), CodeOf(result.failure));
    return result;
  }
  // An empty object sent whole with Content-Length 0 passes here with `expected` 0. A range of 10
  // bytes that brought none passes too, and then fails the count below.
  if (expected < 0) {
    // No byte came: the answer is checked all the same.
    result.status = CheckAnswer(result.answer, range, known, &shape, &first_byte, &expected);
    if (!result.status.ok()) return result;
    if (told) *told = shape;
  }
  // The reason goes before the count: an overlong answer was cut to exactly `expected` bytes and
  // would pass the count test.
  if (stopped) {
    result.status = *stopped;
  } else if (result.bytes != expected) {
    result.status =
        Status::Error("the answer to " + range.Text() + " ended after " +
                      std::to_string(result.bytes) + " of " + std::to_string(expected) + " bytes");
  }
  return result;
}

void RangeFetcher::Each(size_t n, const std::function<std::optional<ByteRange>(size_t)>& range_of,
                        const ObjectShape& shape, int parallel, WorkerPool* helpers,
                        const RangeSink& sink, std::optional<CrcKind> crc,
                        const std::function<bool()>& go_on,
                        const std::function<bool(size_t, RangeResult&)>& done) {
  ParallelFor(
      n, parallel,
      [&](size_t i) {
        // False starts no further ranges, while the true for an empty range below only skips that
        // one. With `parallel` above 1, the callbacks and the sink may run on several threads at
        // once.
        if (!go_on()) return false;
        const std::optional<ByteRange> range = range_of(i);
        if (!range) return true;
        RangeResult result = Fetch(*range, &shape, shape.etag, sink, nullptr, crc);
        return done(i, result);
      },
      helpers);
}

bool RangeFetcher::Head(HttpResponse* answer) {
  S3Failure failure;
  SlotHold hold(slots_);
  return client_.Head(bucket_, key_, {{"x-amz-checksum-mode", "ENABLED"}}, answer, &failure);
}
