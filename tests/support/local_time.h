#pragma once

// A moment given by its calendar fields in the local zone of the test.
//
// Errors: none; mktime normalises fields out of their range.

#include <ctime>

namespace kv::test {

inline time_t LocalTime(int year, int month, int day, int hour = 0, int minute = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace kv::test
