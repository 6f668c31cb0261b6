// The adapter's time record and the C library's broken-down time, both ways;
// shared by the clocks of every platform.
#ifndef VEX_PLATFORM_OSAD_TM_H_
#define VEX_PLATFORM_OSAD_TM_H_

#include <ctime>

#include "platform/osad.h"

// The record of `tm`; the members struct tm has beyond these stay 0.
inline OSAD_TIME OsadTimeFromTm(const struct tm& tm) {
  OSAD_TIME out{};
  out.tm_sec = tm.tm_sec;
  out.tm_min = tm.tm_min;
  out.tm_hour = tm.tm_hour;
  out.tm_mday = tm.tm_mday;
  out.tm_mon = tm.tm_mon;
  out.tm_year = tm.tm_year;
  out.tm_wday = tm.tm_wday;
  out.tm_yday = tm.tm_yday;
  return out;
}

// The calendar fields of `in` for mktime. Whether summer time applies at that
// moment is left to the C library, so the result agrees with
// OSAD_GetTimezone for the same instant.
inline struct tm OsadTmForMkTime(const OSAD_TIME& in) {
  struct tm tm = {};
  tm.tm_sec = in.tm_sec;
  tm.tm_min = in.tm_min;
  tm.tm_hour = in.tm_hour;
  tm.tm_mday = in.tm_mday;
  tm.tm_mon = in.tm_mon;
  tm.tm_year = in.tm_year;
  tm.tm_isdst = -1;
  return tm;
}

#endif  // VEX_PLATFORM_OSAD_TM_H_
