// What is tried after one try of a request, for every layer that tries
// again: the transport (another way to the host, another way of signing on
// at a proxy) and the S3 client (the clock, the bucket's region, another
// attempt after a pause). One table decides; each layer tells it the facts
// it has and does what it says.
#ifndef LAUNCHER_NET_RETRY_H_
#define LAUNCHER_NET_RETRY_H_

#include <string>

// A request is made at most this many times (tries at once, for a route, a
// sign-on, the clock or the region, do not count).
inline constexpr int kMaxAttempts = 4;

// What one try ended in, and what is left to try.
struct TryFacts {
  enum Kind {
    kAnswer,           // an answer came whole (of any status)
    kUnreachable,      // the proxy of this way to the host could not be reached
    kSignOnAsked,      // the proxy asked to sign on (407)
    kTransportFailed,  // no answer, or not all of one, before its body began
    kBodyBroken,       // the transport failed after the answer's body began
    kAborted,          // the receiver of the body stopped it
  };
  Kind kind = kAnswer;
  int status = 0;                // an answer's
  std::string code;              // the code of its error document, "" when none
  bool clock_told = false;       // it refuses the request's time and tells the service's
  bool region_told = false;      // it tells (or points at) the bucket's region
  bool another_route = false;    // kUnreachable: a further way to the host is left
  bool new_sign_on_way = false;  // kSignOnAsked: the proxy offers a way not tried yet
  bool clock_corrected = false;  // the clock was corrected for this request already
  bool region_followed = false;  // a region was followed for this request already
  int attempt = 0;               // attempts made before this one
};

enum class NextTry {
  kNone,                      // the outcome stands: a success, or the failure to tell
  kNextRoute,                 // the next way to the host, at once
  kSignOnAgain,               // the same proxy, signing on the way it offered, at once
  kCorrectClock,              // signed again with the service's time, at once
  kFollowRegion,              // signed for the bucket's region and sent there, at once
  kAfterPause,                // another attempt after the pause (BackoffMs)
  kNewCredentialsAfterPause,  // the credentials looked up again, then as kAfterPause
};

// The table. A 2xx answer, an aborted or broken body stand. An unreachable
// proxy gives way to the next route, a proxy's request to sign on to a way
// not tried yet; otherwise each counts as a transport failure. A refused
// clock is corrected once and a told region followed once. Transport
// failures, 5xx answers and throttling codes are tried again after a pause,
// expired credentials after looking them up again, while attempts are
// left; everything else stands.
NextTry DecideNextTry(const TryFacts& facts);

// Milliseconds to wait before retry number `n` (0 for the first retry):
// 2^n * (30 + r), r being a fresh random whole number from 0 to 29.
int BackoffMs(int n, int r);

// A fresh random r for BackoffMs.
int RandomJitter();

#endif  // LAUNCHER_NET_RETRY_H_
