/*
 * Checks the retry decision for sample outcomes and the pause at both ends of its random part.
 */
#include "s3/retry.h"

#include <gtest/gtest.h>

// Below 500 the code decides, not the status: a 400 with "Throttling" is retried, while
// "throttling" stops because codes are compared with their case.
TEST(ClassifyAttemptTest, Table) {
  const struct {
    AttemptOutcome outcome;
    RetryDecision want;
  } cases[] = {
      {{true, 0, ""}, RetryDecision::kRetry},
      {{false, 500, ""}, RetryDecision::kRetry},
      {{false, 503, "SlowDown"}, RetryDecision::kRetry},
      {{false, 400, "RequestTimeout"}, RetryDecision::kRetry},
      {{false, 400, "Throttling"}, RetryDecision::kRetry},
      {{false, 429, "TooManyRequestsException"}, RetryDecision::kRetry},
      {{false, 400, "ExpiredToken"}, RetryDecision::kRetryWithNewCredentials},
      {{false, 403, "RequestExpired"}, RetryDecision::kRetryWithNewCredentials},
      {{false, 400, "ExpiredTokenException"}, RetryDecision::kRetryWithNewCredentials},
      {{false, 301, ""}, RetryDecision::kStop},
      {{false, 403, "AccessDenied"}, RetryDecision::kStop},
      {{false, 404, "NoSuchKey"}, RetryDecision::kStop},
      {{false, 416, "InvalidRange"}, RetryDecision::kStop},
      {{false, 403, "SignatureDoesNotMatch"}, RetryDecision::kStop},
      {{false, 400, "throttling"}, RetryDecision::kStop},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyAttempt(c.outcome), c.want) << c.outcome.status << " " << c.outcome.code;
  }
}

// The random part is doubled along with the base: n = 1, r = 29 gives 2 * 59 = 118, not 60 + 29 =
// 89.
TEST(BackoffTest, DoublesFromThirtyToFiftyNine) {
  EXPECT_EQ(BackoffMs(0, 0), 30);
  EXPECT_EQ(BackoffMs(0, 29), 59);
  EXPECT_EQ(BackoffMs(1, 29), 118);
  EXPECT_EQ(BackoffMs(2, 0), 120);
  EXPECT_EQ(BackoffMs(2, 29), 236);
  // Draws differ from run to run, so only their range can be checked.
  for (int i = 0; i < 200; ++i) {
    const int r = RandomJitter();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 29);
  }
}
