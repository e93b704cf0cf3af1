// The one listing of the bucket that a run makes.
#ifndef LAUNCHER_S3_LIST_KEYS_H_
#define LAUNCHER_S3_LIST_KEYS_H_

#include <string>
#include <vector>

#include "s3/bucket_object.h"

// The objects of `bucket`, in the service's order; empty when the listing
// fails for any reason. Never prints, never fails towards the caller.
std::vector<BucketObject> ListKeys(const std::string& bucket);

#endif  // LAUNCHER_S3_LIST_KEYS_H_
