/*
 * Works out how far the local clock is from the service's, using the time found in an error
 * answer. SkewOffset takes that time from the body's ServerTime or, failing that, from the Date
 * header read by ParseHttpDate, and returns a correction that ServiceClock::Now can add to local
 * time.
 */
#include "s3/service_clock.h"

#include "base/civil_time.h"
#include "s3/xml.h"

ServiceClock::ServiceClock(std::function<int64_t()> local_now) : local_now_(std::move(local_now)) {}

bool ParseHttpDate(std::string_view s, int64_t* seconds) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // "Www, DD Mmm YYYY HH:MM:SS GMT"
  if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") return false;
  // Accepts digits only, so signs and blanks fail. It does no bounds check of its own and relies
  // on the length of 29 tested above.
  auto number = [&](size_t pos, size_t n, int* out) {
    *out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      *out = *out * 10 + (s[i] - '0');
    }
    return true;
  };
  int day, year, hour, minute, second;
  // The position gives the month: "Dec" is at 33, and 33 / 3 + 1 = 12. A match across two names,
  // such as "anF" at 1, is rejected by the % 3 test.
  const size_t month_at = std::string_view(kMonths).find(s.substr(8, 3));
  if (!number(5, 2, &day) || s[7] != ' ' || month_at == std::string_view::npos ||
      month_at % 3 != 0 || s[11] != ' ' || !number(12, 4, &year) || s[16] != ' ' ||
      !number(17, 2, &hour) || s[19] != ':' || !number(20, 2, &minute) || s[22] != ':' ||
      !number(23, 2, &second)) {
    return false;
  }
  const int month = static_cast<int>(month_at / 3) + 1;
  // Second 60 is let through for leap seconds. The weekday is not checked.
  if (day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  *seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

std::optional<int64_t> SkewOffset(const HttpResponse& response, const std::string& code,
                                  const std::string& server_time, int64_t local_now) {
  std::optional<int64_t> service_now;
  UtcTime parsed;
  if (!server_time.empty() && ParseS3Time(server_time, &parsed)) service_now = parsed.seconds;
  int64_t date;
  const std::optional<std::string> date_header = response.Header("Date");
  if (!service_now && date_header && ParseHttpDate(*date_header, &date)) service_now = date;
  if (!service_now) return std::nullopt;
  const int64_t offset = *service_now - local_now;
  const bool refused_for_time = code == "RequestTimeTooSkewed" || code == "RequestExpired";
  // Exactly 300 seconds is still within the limit; 301 is beyond it.
  const bool far_off = offset > kMaxClockSkewSeconds || offset < -kMaxClockSkewSeconds;
  if (refused_for_time || (response.status == 403 && far_off)) return offset;
  return std::nullopt;
}
