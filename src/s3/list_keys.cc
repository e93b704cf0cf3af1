#include "s3/list_keys.h"

#include "s3/sigv4.h"
#include "s3/xml.h"

namespace {

// A page larger than this is not a listing of at most 1,000 keys of at most
// 1,024 bytes each; it is refused rather than held.
constexpr size_t kMaxPageBytes = 64 << 20;

// Fetches and decodes one page; on failure `*why` says why in one line.
bool FetchPage(S3Client& client, const std::string& bucket, const std::string& marker,
               ListingPage* page, std::string* why) {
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
  if (!ok && failure.kind != S3Failure::kAborted) {
    *why = S3FailureCause(failure);
    return false;
  }
  if (ok && decoder.Finish(page)) return true;
  const S3Address address = AddressFor(bucket, "", client.target());
  *why = "GET " + UrlOf(address) + (query.empty() ? "" : "?" + query) +
         (received > kMaxPageBytes ? ": the answer is larger than a listing page can be"
                                   : ": the answer is not a bucket listing");
  return false;
}

}  // namespace

bool ListPages(const S3Services& services, const std::string& bucket, const PageSink& on_page,
               std::string* failure) {
  std::string why;
  if (bucket.empty()) why = "no bucket name is configured (BUCKET)";
  if (!bucket.empty()) {
    S3Client client(services);
    std::string marker, last_key;
    for (;;) {
      ListingPage page;
      if (!FetchPage(client, bucket, marker, &page, &why)) break;
      if (!page.objects.empty()) last_key = page.objects.back().Key.value_or("");
      on_page(page.objects);
      if (!page.truncated) break;
      std::string next = page.next_marker.value_or("");
      if (next.empty()) next = last_key;
      // A marker that does not move on would ask for the same page forever.
      if (next.empty() || next <= marker) {
        why = "the listing is truncated but names no later marker than \"" + marker + "\"";
        break;
      }
      marker = next;
    }
  }
  if (failure != nullptr) *failure = why.empty() ? "" : "the bucket listing failed: " + why;
  return why.empty();
}
