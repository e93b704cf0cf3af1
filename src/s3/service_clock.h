// The service's clock as this run knows it. A machine whose clock is wrong by
// more than S3 allows gets every request refused as skewed; the service's
// answer tells its own time, and every later request of the run, in every
// thread, is signed with the learnt offset.
#ifndef LAUNCHER_S3_SERVICE_CLOCK_H_
#define LAUNCHER_S3_SERVICE_CLOCK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_transport.h"

// Beyond this, a 403 whose Date differs from the local clock counts as skew.
inline constexpr int64_t kMaxClockSkewSeconds = 5 * 60;

// Thread-safe.
class ServiceClock {
 public:
  // `local_now` gives this machine's time in seconds since 1970-01-01 UTC.
  explicit ServiceClock(std::function<int64_t()> local_now);

  int64_t LocalNow() const { return local_now_(); }
  // The local time corrected by the learnt offset.
  int64_t Now() const { return local_now_() + offset_.load(); }
  int64_t offset() const { return offset_.load(); }
  void set_offset(int64_t seconds) { offset_.store(seconds); }

 private:
  std::function<int64_t()> local_now_;
  std::atomic<int64_t> offset_{0};
};

// What an error answer tells of the service's clock: its ServerTime element
// (`server_time`, "" when the body has none) or else its Date header.
// Returns the service's time minus `local_now` when the answer shows the
// request was refused for its time: the code is RequestTimeTooSkewed or
// RequestExpired, or the status is 403 and Date is more than
// kMaxClockSkewSeconds away from `local_now`. Empty otherwise, and when the
// answer holds no readable time.
std::optional<int64_t> SkewOffset(const HttpResponse& response, const std::string& code,
                                  const std::string& server_time, int64_t local_now);

// Parses an HTTP date in its preferred form, "Tue, 15 Dec 2026 13:25:00 GMT",
// into seconds since 1970-01-01 UTC.
bool ParseHttpDate(std::string_view text, int64_t* seconds);

#endif  // LAUNCHER_S3_SERVICE_CLOCK_H_
