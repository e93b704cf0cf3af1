// Decoding of the S3 service's XML answers: the bucket listing and the error
// document. Answers are outside input: no document type declarations or
// entity definitions are accepted, nesting is limited to kMaxXmlDepth levels
// and an element's text to kMaxXmlText bytes.
#ifndef LAUNCHER_S3_XML_H_
#define LAUNCHER_S3_XML_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/bucket_object.h"

inline constexpr int kMaxXmlDepth = 32;
inline constexpr size_t kMaxXmlText = 1 << 20;

// One page of a ListObjects answer.
struct ListingPage {
  std::vector<BucketObject> objects;
  bool truncated = false;
  std::optional<std::string> next_marker;
};

// Decodes a ListObjects answer that arrives in pieces.
class ListingDecoder {
 public:
  ListingDecoder();
  ~ListingDecoder();

  // Takes the next piece; false once the answer is known to be undecodable.
  bool Feed(std::string_view data);

  // Ends the answer; fills `*page` and returns true when it decoded whole.
  bool Finish(ListingPage* page);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct ErrorDocument {
  std::string code;
  std::string message;
  std::string server_time;  // ServerTime, sent with RequestTimeTooSkewed
  std::string region;       // Region, sent with AuthorizationHeaderMalformed
  std::string endpoint;     // Endpoint, sent with PermanentRedirect
};

// Decodes an S3 error document (<Error><Code/><Message/>...</Error>); false
// when the body is not well-formed XML.
bool DecodeErrorDocument(std::string_view body, ErrorDocument* doc);

// Parses an S3 timestamp: YYYY-MM-DDTHH:MM:SS, optionally "." and one or more
// digits, then "Z". Digits beyond the ninth are dropped.
bool ParseS3Time(std::string_view text, UtcTime* time);

#endif  // LAUNCHER_S3_XML_H_
