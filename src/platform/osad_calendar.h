// The Gregorian calendar's arithmetic, for the code that checks dates and
// counts the days between them.
#ifndef VEX_PLATFORM_OSAD_CALENDAR_H_
#define VEX_PLATFORM_OSAD_CALENDAR_H_

#include <cstdint>

// Divisible by 4 but not by 100, or divisible by 400.
constexpr bool OSAD_IsLeapYear(uint64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The days of `month` (1 to 12) in `year`; 0 for a month outside 1 to 12.
constexpr uint32_t OSAD_DaysInMonth(uint64_t year, uint32_t month) {
  constexpr uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return (month == 2 && OSAD_IsLeapYear(year)) ? 29 : kDays[month - 1];
}

#endif  // VEX_PLATFORM_OSAD_CALENDAR_H_
