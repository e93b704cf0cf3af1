// Fetching byte ranges of one object: the one way the download and the
// archive delta ask for bytes. Each answer is checked (its status, its
// Content-Range against the range asked, its length and ETag against the
// first answer's) before any of its bytes go on; the bytes then go to a
// sink with their offset in the object, their CRC made as they pass.
#ifndef LAUNCHER_TRANSFER_RANGE_FETCH_H_
#define LAUNCHER_TRANSFER_RANGE_FETCH_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "base/crc.h"
#include "base/parallel.h"
#include "base/status.h"
#include "s3/s3_client.h"

// S3 holds objects of at most 5 TiB; an answer that claims more is refused
// before anything is made for its parts.
inline constexpr int64_t kMaxObjectSize = 5ll << 40;

// Bounds the requests that the downloads of a run have in flight at once,
// so that many objects at a time still use a bounded number of connections,
// and lends the threads that fetch a transfer's further parts: as many as
// requests, started as needed and kept for the run. Thread-safe.
class RequestSlots {
 public:
  explicit RequestSlots(int count) : free_(count), helpers_(static_cast<size_t>(count)) {}
  void Acquire() { free_.acquire(); }
  void Release() { free_.release(); }
  WorkerPool* Helpers() { return &helpers_; }

 private:
  std::counting_semaphore<> free_;
  WorkerPool helpers_;  // last: its threads go before the slots they hold
};

// Holds one of the run's request slots for its lifetime (none with null).
class SlotHold {
 public:
  explicit SlotHold(RequestSlots* slots) : slots_(slots) {
    if (slots_) slots_->Acquire();
  }
  ~SlotHold() {
    if (slots_) slots_->Release();
  }

 private:
  RequestSlots* slots_;
};

// Reads a Content-Range "bytes <first>-<last>/<total>"; `*total` is -1 for
// "*". False unless first <= last < total.
bool ParseContentRange(const std::string& text, int64_t* first, int64_t* last, int64_t* total);

// What the first answer told of the object.
struct ObjectShape {
  int64_t total = -1;  // its length; -1 while not told (a Content-Range of "*")
  std::string etag;    // "" when the answer had none
};

// Bytes [start, start + length) of the object; with `suffix`, its last
// `length` bytes.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool suffix = false;
  // "bytes=<first>-<last>", or "bytes=-<length>".
  std::string Text() const;
};

// Takes an answer's bytes at their offset in the object; a failure ends the
// request with it.
using RangeSink = std::function<Status(int64_t offset, std::string_view bytes)>;

// What one request brought.
struct RangeResult {
  // Fails with the service's or the transport's text (S3ErrorText), the
  // sink's failure, or a text naming the range asked and what the answer
  // held instead. The code tells what a caller acts on: kPreconditionFailed
  // when the object is no longer the one the first answer showed (412, or
  // another ETag), kRangeNotSatisfiable when the range lies past its end
  // (416).
  Status status;
  int64_t bytes = 0;  // handed to the sink
  uint64_t crc = 0;   // of those bytes, when a CRC was asked for
  HttpResponse answer;
  bool request_failed = false;  // the service or the transport failed: `failure` tells how
  S3Failure failure;
};

// One object's ranged requests, each holding one of the run's request slots.
// Thread-safe: requests for a known object may run at once.
class RangeFetcher {
 public:
  RangeFetcher(const S3Services& services, RequestSlots* slots, const std::string& bucket,
               const std::string& key)
      : client_(services), slots_(slots), bucket_(bucket), key_(key) {}

  // The first request, alone: its answer tells `*shape` (left as it was on
  // a failure). `if_match` ("" for none) is the ETag the object must still
  // have. A server that ignores ranges may answer a first request for the
  // object's start with the whole object, when it fits in the range.
  RangeResult First(const ByteRange& range, const std::string& if_match, const RangeSink& sink,
                    ObjectShape* shape, std::optional<CrcKind> crc = std::nullopt);

  // A further request of the object `shape` describes: the answer must hold
  // exactly that range (cut at the object's end) of the same object.
  RangeResult Next(const ByteRange& range, const ObjectShape& shape, const RangeSink& sink,
                   std::optional<CrcKind> crc = std::nullopt);

  // Calls Next for each range `range_of(i)` gives, i in [0, n) (skipping the
  // empty ones), up to `parallel` at once on `helpers`' threads (or threads
  // of its own), while `go_on` says so; `done(i, result)` gets each result
  // as it comes, and returns false to start no further one. A request in
  // flight is ended by its sink's failure.
  void Each(size_t n, const std::function<std::optional<ByteRange>(size_t)>& range_of,
            const ObjectShape& shape, int parallel, WorkerPool* helpers, const RangeSink& sink,
            std::optional<CrcKind> crc, const std::function<bool()>& go_on,
            const std::function<bool(size_t, RangeResult&)>& done);

  // HEAD of the object with its checksum asked for; false on any failure.
  bool Head(HttpResponse* answer);

  const std::string& bucket() const { return bucket_; }
  const std::string& key() const { return key_; }

 private:
  RangeResult Fetch(const ByteRange& range, const ObjectShape* known, const std::string& if_match,
                    const RangeSink& sink, ObjectShape* told, std::optional<CrcKind> crc);

  S3Client client_;
  RequestSlots* slots_;
  const std::string& bucket_;
  const std::string& key_;
};

#endif  // LAUNCHER_TRANSFER_RANGE_FETCH_H_
