/*
 * Sorts failed S3 attempts by whether another try can help, and works out the pause before it.
 */
#include "s3/retry.h"

#include <random>

// Transport failures and 5xx are settled before the code is read, so a 503 "SlowDown" is retried
// though no list names it.
RetryDecision ClassifyAttempt(const AttemptOutcome& outcome) {
  if (outcome.transport_failed || outcome.status >= 500) return RetryDecision::kRetry;
  static const char* const kThrottles[] = {"RequestTimeout",
                                           "ProvisionedThroughputExceededException",
                                           "Throttling",
                                           "ThrottlingException",
                                           "RequestLimitExceeded",
                                           "RequestThrottled",
                                           "LimitExceededException",
                                           "TooManyRequestsException"};
  for (const char* code : kThrottles) {
    if (outcome.code == code) return RetryDecision::kRetry;
  }
  for (const char* code : {"ExpiredToken", "ExpiredTokenException", "RequestExpired"}) {
    if (outcome.code == code) return RetryDecision::kRetryWithNewCredentials;
  }
  return RetryDecision::kStop;
}

// `n` is a shift count and must be small and not negative; n = 2, r = 29 gives 4 * 59 = 236.
int BackoffMs(int n, int r) { return (1 << n) * (30 + r); }

int RandomJitter() {
  // One generator per thread, so callers need no lock.
  thread_local std::mt19937 rng(std::random_device{}());
  return std::uniform_int_distribution<int>(0, 29)(rng);
}
