#include "s3/list_keys.h"

#include "s3/sigv4.h"
#include "s3/xml.h"

namespace {

// A page larger than this is not a listing of at most 1,000 keys of at most
// 1,024 bytes each; it is refused rather than held.
constexpr size_t kMaxPageBytes = 64 << 20;

bool FetchPage(S3Client& client, const std::string& bucket, const std::string& marker,
               ListingPage* page) {
  ListingDecoder decoder;
  size_t received = 0;
  HttpResponse response;
  S3Failure failure;
  const std::string query = marker.empty() ? "" : "marker=" + UriEncode(marker);
  const bool ok = client.Get(
      bucket, "", query, {}, &response,
      [&](std::string_view data) {
        received += data.size();
        return received <= kMaxPageBytes && decoder.Feed(data);
      },
      &failure);
  return ok && decoder.Finish(page);
}

}  // namespace

std::vector<BucketObject> ListKeys(const S3Services& services, const std::string& bucket) {
  if (bucket.empty()) return {};
  S3Client client(services);
  std::vector<BucketObject> keys;
  std::string marker;
  for (;;) {
    ListingPage page;
    if (!FetchPage(client, bucket, marker, &page)) return {};
    for (BucketObject& o : page.objects) keys.push_back(std::move(o));
    if (!page.truncated) return keys;
    std::string next = page.next_marker.value_or("");
    if (next.empty() && !keys.empty()) next = keys.back().Key.value_or("");
    // A marker that does not move on would ask for the same page forever.
    if (next.empty() || next <= marker) return {};
    marker = next;
  }
}
