// libFuzzer target: any bytes as a listing answer must decode or be refused,
// fed whole or in pieces, without crashing, hanging or growing without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "s3/bucket_object.h"
#include "s3/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  ListingDecoder decoder;
  bool ok = true;
  for (size_t at = 0; ok && at < body.size(); at += 61) ok = decoder.Feed(body.substr(at, 61));
  ListingPage page;
  if (ok && decoder.Finish(&page)) {
    for (const BucketObject& o : page.objects) FormatObject(o);
  }
  ErrorDocument doc;
  DecodeErrorDocument(body, &doc);
  return 0;
}
