// Conversions between days since 1970-01-01 and proleptic Gregorian dates.
#ifndef LAUNCHER_BASE_CIVIL_TIME_H_
#define LAUNCHER_BASE_CIVIL_TIME_H_

#include <cstdint>
#include <string>

struct CivilDate {
  int64_t year;
  int month;  // 1 to 12
  int day;    // 1 to 31
};

int64_t DaysFromCivil(int64_t year, int month, int day);
CivilDate CivilFromDays(int64_t days);
int DaysInMonth(int64_t year, int month);

// "YYYY-MM-DD" + `separator` + "HH:MM:SS" for a count of seconds since
// 1970-01-01T00:00:00Z.
std::string FormatUtcSeconds(int64_t seconds, char separator);

#endif  // LAUNCHER_BASE_CIVIL_TIME_H_
