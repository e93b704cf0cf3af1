/*
 * Turns the facts of one finished try into the next step and keeps no record between calls: the
 * caller carries the attempt count and the flags for what was used already. The order of the
 * checks sets their priority, and only steps that pause are held to kMaxAttempts. The backoff
 * functions stand apart from the table, the caller passing the random part in.
 */
#include "net/retry.h"

#include <random>

namespace {

bool Throttled(const std::string& code) {
  static const char* const kThrottles[] = {"RequestTimeout",
                                           "ProvisionedThroughputExceededException",
                                           "Throttling",
                                           "ThrottlingException",
                                           "RequestLimitExceeded",
                                           "RequestThrottled",
                                           "LimitExceededException",
                                           "TooManyRequestsException"};
  for (const char* throttle : kThrottles) {
    if (code == throttle) return true;
  }
  return false;
}

bool CredentialsExpired(const std::string& code) {
  return code == "ExpiredToken" || code == "ExpiredTokenException" || code == "RequestExpired";
}

}  // namespace

NextTry DecideNextTry(const TryFacts& f) {
  using K = TryFacts::Kind;
  // `attempt` counts from 0: with a limit of 4, attempts 0 to 2 may still pause and attempt 3 may
  // not.
  const bool attempts_left = f.attempt + 1 < kMaxAttempts;
  const NextTry pause = attempts_left ? NextTry::kAfterPause : NextTry::kNone;
  switch (f.kind) {
    case K::kAborted:
    case K::kBodyBroken:
      return NextTry::kNone;
    case K::kUnreachable:
      return f.another_route ? NextTry::kNextRoute : pause;
    case K::kSignOnAsked:
      return f.new_sign_on_way ? NextTry::kSignOnAgain : pause;
    case K::kTransportFailed:
      return pause;
    case K::kAnswer:
      break;
  }
  if (f.status >= 200 && f.status < 300) return NextTry::kNone;
  // Comes before the status and code checks, so that a step taken at once is given even on the
  // last attempt; once its flag is set, the answer falls through to them.
  if (f.clock_told && !f.clock_corrected) return NextTry::kCorrectClock;
  if (f.region_told && !f.region_followed) return NextTry::kFollowRegion;
  if (f.status >= 500 || Throttled(f.code)) return pause;
  if (CredentialsExpired(f.code)) {
    return attempts_left ? NextTry::kNewCredentialsAfterPause : NextTry::kNone;
  }
  return NextTry::kNone;
}

int BackoffMs(int n, int r) { return (1 << n) * (30 + r); }

int RandomJitter() {
  // One generator for each thread, seeded on its first call, so no lock is needed.
  thread_local std::mt19937 rng(std::random_device{}());
  return std::uniform_int_distribution<int>(0, 29)(rng);
}
