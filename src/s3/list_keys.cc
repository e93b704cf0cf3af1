#include "s3/list_keys.h"

// Until the S3 access lands every bucket reads as empty.
std::vector<BucketObject> ListKeys(const std::string&) { return {}; }
