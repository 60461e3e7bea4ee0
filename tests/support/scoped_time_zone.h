// Local times for tests that set the process's time zone with ScopedTimeZone
// (support/test_helpers.h). Code under test reads local time through the C
// library, and the database pool takes the zone's offset when it connects,
// so open the database inside the scope.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/test_helpers.h"

namespace quendal::testing {

// A zone east of UTC, where local days and months differ from UTC ones
// around midnight (POSIX form, so no zone database is needed).
inline constexpr const char* kEastOfUtcZone = "CST-8";


// Unix time of a local calendar time.
inline int64_t LocalTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace quendal::testing
