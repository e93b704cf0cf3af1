// One entry of a bucket listing, as the S3 service describes the object.
#ifndef LAUNCHER_S3_BUCKET_OBJECT_H_
#define LAUNCHER_S3_BUCKET_OBJECT_H_

#include <cstdint>
#include <optional>
#include <string>

// A point in time in UTC with nanosecond resolution.
struct UtcTime {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;    // 0 to 999,999,999
};

struct BucketOwner {
  std::optional<std::string> DisplayName;
  std::optional<std::string> ID;
};

// Every field is optional; the service always sends Key and LastModified.
struct BucketObject {
  std::optional<std::string> ETag;
  std::optional<std::string> Key;
  std::optional<UtcTime> LastModified;
  std::optional<BucketOwner> Owner;
  std::optional<int64_t> Size;
  std::optional<std::string> StorageClass;
};

// The printed form of an entry: "{", one line per present field, "}"; several
// lines without a final line break.
std::string FormatObject(const BucketObject& object);

#endif  // LAUNCHER_S3_BUCKET_OBJECT_H_
