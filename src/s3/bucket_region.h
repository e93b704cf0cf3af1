// Finding a bucket's region from S3's own answers, as the AWS SDKs do, and
// remembering it for the next run.
#ifndef LAUNCHER_S3_BUCKET_REGION_H_
#define LAUNCHER_S3_BUCKET_REGION_H_

#include <string>
#include <string_view>

#include "base/status.h"
#include "platform/file_system.h"

// What an error answer tells of the bucket's region.
struct RegionAnswer {
  int status = 0;
  std::string header_region;  // x-amz-bucket-region
  std::string code;           // the error document's Code
  std::string region;         // its Region (AuthorizationHeaderMalformed)
  std::string endpoint;       // its Endpoint (PermanentRedirect)
};

struct RegionDecision {
  enum Kind {
    kNone,       // the answer stands
    kFollow,     // sign again for `region` and send to its endpoint
    kAskBucket,  // the answer names no region: one HEAD of the bucket tells it
  };
  Kind kind = kNone;
  std::string region;
};

// The decision for an error answer to a request signed for `signed_region`:
//  - 301: the header's region, else the region part of the body's Endpoint,
//    else ask the bucket;
//  - 400 AuthorizationHeaderMalformed: the body's Region, else the header's,
//    else ask the bucket;
//  - 400 IllegalLocationConstraintException: the header's, else ask the
//    bucket.
// A text that is no region name counts as absent; a region equal to
// `signed_region` is no way on (kNone). Anything else: kNone.
RegionDecision DecideRegion(const RegionAnswer& answer, const std::string& signed_region);

// The region in an S3 endpoint's host name ("b.s3.eu-west-1.amazonaws.com",
// "s3-eu-west-1.amazonaws.com", "s3.dualstack.eu-west-1.amazonaws.com"), or
// "" when it names none.
std::string RegionOfEndpoint(std::string_view host);

// The remembered region: a small JSON file beside the history, valid for one
// bucket at one service ("" for S3 itself).
std::string RegionFileFor(const std::string& history);

// The region remembered at `path` for `bucket` at `service`; "" when there is
// none, it is for another bucket or service, or the file is not what it
// should be (it is then learned again).
std::string ReadRememberedRegion(FileSystem& fs, const std::string& path, const std::string& bucket,
                                 const std::string& service);

// Writes the file whole (a new file moved over the old one).
Status RememberRegion(FileSystem& fs, const std::string& path, const std::string& bucket,
                      const std::string& service, const std::string& region);

#endif  // LAUNCHER_S3_BUCKET_REGION_H_
