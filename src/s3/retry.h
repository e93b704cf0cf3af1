// When an S3 request is tried again, and how long to wait before it.
#ifndef LAUNCHER_S3_RETRY_H_
#define LAUNCHER_S3_RETRY_H_

#include <string>

// A request is made at most this many times.
inline constexpr int kMaxAttempts = 4;

enum class RetryDecision {
  kStop,                    // the outcome stands
  kRetry,                   // try again
  kRetryWithNewCredentials  // look the credentials up again, then try again
};

// What one attempt ended in: a transport failure (nothing or not all of an
// answer arrived before its body started), or an answer with `status` and
// the error code of its error document ("" when it has none).
struct AttemptOutcome {
  bool transport_failed = false;
  int status = 0;
  std::string code;
};

// The decision for an attempt that did not succeed.
RetryDecision ClassifyAttempt(const AttemptOutcome& outcome);

// Milliseconds to wait before retry number `n` (0 for the first retry):
// 2^n * (30 + r), r being a fresh random whole number from 0 to 29.
int BackoffMs(int n, int r);

// A fresh random r for BackoffMs.
int RandomJitter();

#endif  // LAUNCHER_S3_RETRY_H_
