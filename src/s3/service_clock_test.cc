/*
 * Checks the HTTP date parser and the skew decision with tables of inputs and expected results.
 * Most times are set relative to kNoon, so a row's local clock error can be read directly from its
 * offset.
 */
#include "s3/service_clock.h"

#include <gtest/gtest.h>

namespace {

// 2026-12-15T13:00:00Z
constexpr int64_t kNoon = 1797339600;

// The rejected rows cover a wrong zone, bad month names, a day the month lacks, hour 24, a
// one-digit hour that makes the text 28 characters long, and another date form.
TEST(ParseHttpDateTest, Table) {
  const struct {
    const char* text;
    bool ok;
    int64_t seconds;
  } cases[] = {
      {"Tue, 15 Dec 2026 13:00:00 GMT", true, kNoon},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
      {"Sun, 29 Feb 2032 23:59:59 GMT", true, 1961711999},
      {"Tue, 15 Dec 2026 13:00:00 UTC", false, 0},
      {"Tue, 15 Dex 2026 13:00:00 GMT", false, 0},
      {"Tue, 15 ecJ 2026 13:00:00 GMT", false, 0},
      {"Tue, 31 Nov 2026 13:00:00 GMT", false, 0},
      {"Tue, 15 Dec 2026 24:00:00 GMT", false, 0},
      {"Tue, 15 Dec 2026 1:00:00 GMT", false, 0},
      {"Tuesday, 15-Dec-26 13:00:00 GMT", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    int64_t seconds = -1;
    EXPECT_EQ(ParseHttpDate(c.text, &seconds), c.ok) << c.text;
    // A failed parse promises no value, so the seconds are compared only on success.
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
    }
  }
}

TEST(SkewOffsetTest, Table) {
  const std::string date = "Tue, 15 Dec 2026 13:00:00 GMT";
  // `want` is what must be added to the local clock, so a clock 1200 seconds ahead gives -1200.
  // The rows with 300 and 301 seconds pin both sides of the limit.
  const struct {
    int status;
    std::string code, server_time, date;
    int64_t local_now;
    std::optional<int64_t> want;
  } cases[] = {
      // The body's ServerTime wins over Date.
      {403, "RequestTimeTooSkewed", "2026-12-15T13:00:00Z", "", kNoon + 1200, -1200},
      {403, "RequestTimeTooSkewed", "2026-12-15T13:00:00.000Z", date, kNoon - 10800, 10800},
      {403, "RequestTimeTooSkewed", "", date, kNoon + 10800, -10800},
      {400, "RequestExpired", "", date, kNoon + 1200, -1200},
      // A refusal for time with a clock that looks right still corrects it.
      {403, "RequestTimeTooSkewed", "", date, kNoon + 60, -60},
      // Any 403 whose Date is far off.
      {403, "SignatureDoesNotMatch", "", date, kNoon + 301, -301},
      {403, "AccessDenied", "", date, kNoon - 3600, 3600},
      {403, "SignatureDoesNotMatch", "", date, kNoon + 300, std::nullopt},
      {404, "NoSuchKey", "", date, kNoon + 3600, std::nullopt},
      {500, "InternalError", "", date, kNoon + 3600, std::nullopt},
      // No readable time: nothing to correct with.
      {403, "RequestTimeTooSkewed", "", "", kNoon + 3600, std::nullopt},
      {403, "RequestTimeTooSkewed", "soon", "yesterday", kNoon + 3600, std::nullopt},
  };
  for (const auto& c : cases) {
    HttpResponse response;
    response.status = c.status;
    // The name is lower case while SkewOffset asks for "Date", so this also relies on a header
    // lookup that ignores case.
    if (!c.date.empty()) response.headers.emplace_back("date", c.date);
    EXPECT_EQ(SkewOffset(response, c.code, c.server_time, c.local_now), c.want)
        << c.status << " " << c.code << " " << c.local_now - kNoon;
  }
}

}  // namespace
