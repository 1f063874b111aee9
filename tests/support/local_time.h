#pragma once
// Calendar times for fake clocks: a std::tm as the local-time readers give it.

#include <ctime>

namespace quillet::testing {

// year 2024, month 1..12, day 1..31; tm_isdst -1 (let mktime decide), other fields 0.
inline std::tm MakeLocalTm(int year, int month, int day, int hour = 0, int minute = 0,
                           int second = 0) {
  std::tm time{};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  time.tm_isdst = -1;
  return time;
}

}  // namespace quillet::testing
