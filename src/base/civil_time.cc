/*
 * Maps dates to day counts and back by integer arithmetic alone, without time zones or the C
 * library's calendar. The two conversions are inverses and share the shift of 719,468 days from
 * 0000-03-01 to 1970-01-01. Formatting splits seconds into a day and a time of day, then converts
 * the day.
 */
#include "base/civil_time.h"

#include <cstdio>

// Both conversions count in 400-year eras of 146,097 days, with years
// starting in March so that the leap day ends a year.

int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2;
  // Division truncates toward zero, so a negative year is first lowered by 399: year -1 gives era
  // -1 and yoe 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April,
  // 61 for May.
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

int DaysInMonth(int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string FormatUtcSeconds(int64_t seconds, char separator) {
  // Rounds down, so that secs stays within 0 to 86,399: -1 gives day -1 and 23:59:59.
  const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const int64_t secs = seconds - days * 86400;
  const CivilDate d = CivilFromDays(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d%c%02d:%02d:%02d", static_cast<long long>(d.year),
                d.month, d.day, separator, static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}
