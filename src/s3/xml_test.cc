#include "s3/xml.h"

#include <gtest/gtest.h>

namespace {

bool Decode(const std::string& body, ListingPage* page) {
  ListingDecoder decoder;
  return decoder.Feed(body) && decoder.Finish(page);
}

std::string Listing(const std::string& contents, const std::string& extra = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
         "<Name>b</Name><Prefix></Prefix><Marker></Marker><MaxKeys>1000</MaxKeys>" +
         extra + contents + "</ListBucketResult>";
}

TEST(ListingDecoderTest, DecodesEntriesInOrder) {
  ListingPage page;
  ASSERT_TRUE(Decode(Listing("<Contents><Key>a&amp;b</Key>"
                             "<LastModified>2016-06-18T05:04:46.000Z</LastModified>"
                             "<ETag>&quot;abc&quot;</ETag><Size>1204</Size>"
                             "<Owner><ID>id1</ID><DisplayName>me</DisplayName></Owner>"
                             "<StorageClass>STANDARD</StorageClass><Other>x</Other></Contents>"
                             "<Contents><Key>k2</Key>"
                             "<LastModified>2020-01-02T03:04:05.5Z</LastModified></Contents>",
                             "<IsTruncated>true</IsTruncated><NextMarker>k2</NextMarker>"),
                     &page));
  ASSERT_EQ(page.objects.size(), 2u);
  const BucketObject& a = page.objects[0];
  EXPECT_EQ(a.Key, "a&b");
  EXPECT_EQ(a.ETag, "\"abc\"");
  EXPECT_EQ(a.Size, 1204);
  EXPECT_EQ(a.StorageClass, "STANDARD");
  EXPECT_EQ(a.Owner->ID, "id1");
  EXPECT_EQ(a.Owner->DisplayName, "me");
  EXPECT_EQ(a.LastModified->seconds, 1466226286);
  EXPECT_EQ(a.LastModified->nanos, 0);
  const BucketObject& b = page.objects[1];
  EXPECT_EQ(b.LastModified->nanos, 500000000);
  EXPECT_FALSE(b.Owner.has_value());
  EXPECT_FALSE(b.Size.has_value());
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.next_marker, "k2");
}

TEST(ListingDecoderTest, EmptyTextElementsArePresent) {
  ListingPage page;
  ASSERT_TRUE(Decode(Listing("<Contents><Key></Key><StorageClass/></Contents>"), &page));
  EXPECT_EQ(page.objects[0].Key, "");
  EXPECT_EQ(page.objects[0].StorageClass, "");
  EXPECT_FALSE(page.truncated);
}

TEST(ListingDecoderTest, RefusesUndecodableAnswers) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"not xml", "hello"},
      {"empty", ""},
      {"unclosed", "<ListBucketResult><Contents>"},
      {"no Z", Listing("<Contents><LastModified>2016-06-18T05:04:46</LastModified></Contents>")},
      {"offset zone",
       Listing("<Contents><LastModified>2016-06-18T05:04:46+00:00</LastModified></Contents>")},
      {"empty fraction",
       Listing("<Contents><LastModified>2016-06-18T05:04:46.Z</LastModified></Contents>")},
      {"month 13",
       Listing("<Contents><LastModified>2016-13-18T05:04:46Z</LastModified></Contents>")},
      {"february 30",
       Listing("<Contents><LastModified>2016-02-30T05:04:46Z</LastModified></Contents>")},
      {"blank in time",
       Listing("<Contents><LastModified> 2016-06-18T05:04:46Z</LastModified></Contents>")},
      {"size beyond 64 bits", Listing("<Contents><Size>9223372036854775808</Size></Contents>")},
      {"size not a number", Listing("<Contents><Size>12a</Size></Contents>")},
      {"bad IsTruncated", Listing("", "<IsTruncated>maybe</IsTruncated>")},
      {"entity expansion",
       "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
       "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><ListBucketResult><Contents><Key>&b;&b;</Key>"
       "</Contents></ListBucketResult>"},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE l SYSTEM \"file:///etc/passwd\"><ListBucketResult/>"},
      {"deep nesting", std::string(10000, '<') + "a>"},
  };
  for (const auto& c : cases) {
    ListingPage page;
    EXPECT_FALSE(Decode(c.body, &page)) << c.name;
  }
}

TEST(ListingDecoderTest, DeepNestingIsRefusedWithoutRecursion) {
  std::string body = "<ListBucketResult>";
  for (int i = 0; i < 100000; ++i) body += "<x>";
  ListingPage page;
  EXPECT_FALSE(Decode(body, &page));
}

// Nesting of up to 32 elements and element texts of up to 1 MiB are taken;
// one more of either refuses the answer.
TEST(ListingDecoderTest, LimitsOfNestingAndText) {
  const auto nested = [](int depth) {  // the listing element counts as one
    std::string open, close;
    for (int i = 1; i < depth; ++i) {
      open += "<x>";
      close = "</x>" + close;
    }
    return Listing(open + close);
  };
  const auto key_of = [](size_t length) {
    return Listing("<Contents><Key>" + std::string(length, 'k') + "</Key></Contents>");
  };
  const struct {
    const char* name;
    std::string body;
    bool taken;
  } cases[] = {
      {"32 levels", nested(kMaxXmlDepth), true},
      {"33 levels", nested(kMaxXmlDepth + 1), false},
      {"a key of 1 MiB", key_of(kMaxXmlText), true},
      {"a key of 1 MiB and a byte", key_of(kMaxXmlText + 1), false},
  };
  for (const auto& c : cases) {
    ListingPage page;
    EXPECT_EQ(Decode(c.body, &page), c.taken) << c.name;
  }
}

TEST(ListingDecoderTest, AcceptsExtremeSizes) {
  ListingPage page;
  ASSERT_TRUE(Decode(Listing("<Contents><Size>9223372036854775807</Size></Contents>"
                             "<Contents><Size>-9223372036854775808</Size></Contents>"),
                     &page));
  EXPECT_EQ(page.objects[0].Size, INT64_MAX);
  EXPECT_EQ(page.objects[1].Size, INT64_MIN);
}

TEST(ParseS3TimeTest, FractionsKeepNanoseconds) {
  UtcTime t;
  ASSERT_TRUE(ParseS3Time("2016-06-18T05:04:46.1234567891Z", &t));
  EXPECT_EQ(t.nanos, 123456789);
  ASSERT_TRUE(ParseS3Time("1969-12-31T23:59:59Z", &t));
  EXPECT_EQ(t.seconds, -1);
}

TEST(DecodeErrorDocumentTest, CodeAndMessage) {
  ErrorDocument doc;
  ASSERT_TRUE(DecodeErrorDocument(
      "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The specified key does "
      "not exist.</Message><RequestId>R</RequestId></Error>",
      &doc));
  EXPECT_EQ(doc.code, "NoSuchKey");
  EXPECT_EQ(doc.message, "The specified key does not exist.");
  EXPECT_FALSE(DecodeErrorDocument("<html>oops", &doc));
}

}  // namespace
