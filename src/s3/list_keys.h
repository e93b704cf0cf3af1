// The one listing of the bucket that a run makes.
#ifndef LAUNCHER_S3_LIST_KEYS_H_
#define LAUNCHER_S3_LIST_KEYS_H_

#include <functional>
#include <string>
#include <vector>

#include "s3/bucket_object.h"
#include "s3/s3_client.h"

// Receives one decoded page of the listing; it may take the objects.
using PageSink = std::function<void(std::vector<BucketObject>& page)>;

// Lists `bucket`, handing each page to `on_page` as it arrives (in the
// service's order), so that a listing of any size is never held whole.
// Follows truncated answers (marker: NextMarker, else the last key) until
// the bucket is listed whole, so a bucket of at most 1,000 objects costs one
// request. Never prints. Returns false when a request fails, an answer does
// not decode, or `bucket` is empty; then `*failure` (when given) says why in
// one line ("the bucket listing failed: GET https://...: ..."), else it is
// emptied. The pages handed before a failure were handed; the caller treats
// the listing as empty.
bool ListPages(const S3Services& services, const std::string& bucket, const PageSink& on_page,
               std::string* failure);

#endif  // LAUNCHER_S3_LIST_KEYS_H_
