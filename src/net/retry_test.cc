/*
 * Checks the decision table row by row, then the backoff formula and the range of its random part.
 * Each row builds a TryFacts from the defaults and changes only what matters to it, so a changed
 * default in the struct can alter what many rows mean. The rows cover both sides of each limit: a
 * step still open and the same step used up.
 */
#include "net/retry.h"

#include <gtest/gtest.h>

// Rows with a pause have a twin on the last attempt for transport failures, 503 and expired
// credentials. The "503 SlowDown" row is decided by its status, since that code is not among the
// throttling codes, while the RequestTimeout and Throttling rows use status 400 so that the code
// alone decides.
TEST(DecideNextTryTest, Table) {
  using K = TryFacts::Kind;
  // Leaves `kind` at its default, kAnswer, which is what sends the row on to the status and code
  // checks.
  const auto answer = [](int status, std::string code = "") {
    TryFacts f;
    f.status = status;
    f.code = std::move(code);
    return f;
  };
  // Takes the facts by value and returns the changed copy, so calls can be nested inside the
  // table's initializer; `auto` lets each row pass its own lambda.
  const auto with = [](TryFacts f, auto change) {
    change(f);
    return f;
  };
  const auto kind = [](K k) {
    TryFacts f;
    f.kind = k;
    return f;
  };
  // With a limit of 4 this is 3, the first count for which attempt + 1 < kMaxAttempts is false.
  const auto last_attempt = [](TryFacts& f) { f.attempt = kMaxAttempts - 1; };
  const struct {
    const char* name;
    TryFacts facts;
    NextTry want;
  } cases[] = {
      {"200", answer(200), NextTry::kNone},
      {"206", answer(206), NextTry::kNone},
      {"body aborted", kind(K::kAborted), NextTry::kNone},
      {"body broken", kind(K::kBodyBroken), NextTry::kNone},
      {"proxy unreachable, another way",
       with(kind(K::kUnreachable), [](TryFacts& f) { f.another_route = true; }),
       NextTry::kNextRoute},
      {"proxy unreachable, no other way", kind(K::kUnreachable), NextTry::kAfterPause},
      {"proxy sign-on, a new way",
       with(kind(K::kSignOnAsked), [](TryFacts& f) { f.new_sign_on_way = true; }),
       NextTry::kSignOnAgain},
      {"proxy sign-on, no new way", kind(K::kSignOnAsked), NextTry::kAfterPause},
      {"transport failure", kind(K::kTransportFailed), NextTry::kAfterPause},
      {"transport failure, last attempt", with(kind(K::kTransportFailed), last_attempt),
       NextTry::kNone},
      {"500", answer(500), NextTry::kAfterPause},
      {"503 SlowDown", answer(503, "SlowDown"), NextTry::kAfterPause},
      {"503, last attempt", with(answer(503), last_attempt), NextTry::kNone},
      {"RequestTimeout", answer(400, "RequestTimeout"), NextTry::kAfterPause},
      {"Throttling", answer(400, "Throttling"), NextTry::kAfterPause},
      {"TooManyRequestsException", answer(429, "TooManyRequestsException"), NextTry::kAfterPause},
      {"throttling in lower case", answer(400, "throttling"), NextTry::kNone},
      {"ExpiredToken", answer(400, "ExpiredToken"), NextTry::kNewCredentialsAfterPause},
      {"RequestExpired", answer(403, "RequestExpired"), NextTry::kNewCredentialsAfterPause},
      {"ExpiredTokenException", answer(400, "ExpiredTokenException"),
       NextTry::kNewCredentialsAfterPause},
      {"ExpiredToken, last attempt", with(answer(400, "ExpiredToken"), last_attempt),
       NextTry::kNone},
      {"clock refused",
       with(answer(403, "RequestTimeTooSkewed"), [](TryFacts& f) { f.clock_told = true; }),
       NextTry::kCorrectClock},
      {"clock refused again",
       with(answer(403, "RequestTimeTooSkewed"),
            [](TryFacts& f) { f.clock_told = f.clock_corrected = true; }),
       NextTry::kNone},
      {"clock refused on the last attempt",
       with(answer(403, "RequestTimeTooSkewed"),
            [](TryFacts& f) {
              // Both are set to show that correcting the clock does not depend on attempts being
              // left.
              f.clock_told = true;
              f.attempt = kMaxAttempts - 1;
            }),
       NextTry::kCorrectClock},
      {"region told", with(answer(301), [](TryFacts& f) { f.region_told = true; }),
       NextTry::kFollowRegion},
      {"region told again",
       with(answer(301), [](TryFacts& f) { f.region_told = f.region_followed = true; }),
       NextTry::kNone},
      {"301 without a region", answer(301), NextTry::kNone},
      {"AccessDenied", answer(403, "AccessDenied"), NextTry::kNone},
      {"NoSuchKey", answer(404, "NoSuchKey"), NextTry::kNone},
      {"InvalidRange", answer(416, "InvalidRange"), NextTry::kNone},
      {"SignatureDoesNotMatch", answer(403, "SignatureDoesNotMatch"), NextTry::kNone},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one wrong row does not hide those after it; the name tells
    // which row failed.
    EXPECT_EQ(DecideNextTry(c.facts), c.want) << c.name;
  }
}

TEST(BackoffTest, DoublesFromThirtyToFiftyNine) {
  EXPECT_EQ(BackoffMs(0, 0), 30);
  EXPECT_EQ(BackoffMs(0, 29), 59);
  EXPECT_EQ(BackoffMs(1, 29), 118);
  EXPECT_EQ(BackoffMs(2, 0), 120);
  // 2^2 * (30 + 29) = 4 * 59.
  EXPECT_EQ(BackoffMs(2, 29), 236);
  // The draws are random, so the bounds are sampled many times; this shows no value outside 0 to
  // 29 but does not prove that both ends occur.
  for (int i = 0; i < 200; ++i) {
    const int r = RandomJitter();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 29);
  }
}
