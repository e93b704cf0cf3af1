#include "s3/bucket_object.h"

std::string FormatObject(const BucketObject& object) {
  std::string out = "{\n";
  if (object.Key) out += "  Key: \"" + *object.Key + "\"";
  out += "\n}";
  return out;
}
