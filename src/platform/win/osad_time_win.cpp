// Wall clocks, the monotonic counter and time conversions on Windows. The C
// runtime's 64-bit time functions are used throughout: i686's default time_t
// is 32 bits and ends in 2038 (and a 64-bit time_t throughout would break
// winpthreads' nanosleep).
#include <windows.h>

#include <ctime>

#include "platform/osad.h"
#include "platform/osad_fault_state.h"
#include "platform/osad_timezone.h"
#include "platform/osad_tm.h"

namespace {

// Now in ms since 1970 when a test scripts the wall clock; false otherwise.
bool ScriptedOrMoved(int64_t* ms) {
  int64_t scripted = 0;
  const bool is_scripted = osad_fault::ScriptedWallMs(&scripted);
  const int64_t offset = osad_fault::WallOffsetSec();
  if (!is_scripted && offset == 0) return false;
  if (!is_scripted) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    // 100 ns units since 1601 to ms since 1970.
    scripted = static_cast<int64_t>(u.QuadPart / 10000ull) - 11644473600000LL;
  }
  *ms = scripted + offset * 1000;
  return true;
}

__time64_t WallNow() {
  int64_t ms = 0;
  if (ScriptedOrMoved(&ms)) return static_cast<__time64_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  return _time64(nullptr);
}

// Minutes west of UTC at `t`: the local broken-down time read back as UTC
// lies that far east of t.
bool ZoneAt(__time64_t t, int32_t* west) {
  struct tm local;
  if (_localtime64_s(&local, &t) != 0) return false;
  const __time64_t as_utc = _mkgmtime64(&local);
  if (as_utc == -1) return false;
  *west = static_cast<int32_t>((t - as_utc) / 60);
  return true;
}

}  // namespace

int OSAD_GetTime(OSAD_TIME* out) {
  if (out == nullptr) return -1;
  const __time64_t t = WallNow();
  struct tm tm;
  if (_gmtime64_s(&tm, &t) != 0) return -1;
  *out = OsadTimeFromTm(tm);
  return 0;
}

int64_t OSAD_MkTime(const OSAD_TIME* in) {
  if (in == nullptr) return -1;
  if (in->tm_year < 70) return -1;  // as _mktime64 itself refuses
  struct tm tm = OsadTmForMkTime(*in);
  const __time64_t t = _mktime64(&tm);
  return t < 0 ? -1 : static_cast<int64_t>(t);
}

int32_t OSAD_GetTimezone(void) {
  int32_t west = 0;
  return ZoneAt(WallNow(), &west) ? west : 0;
}

int32_t OSAD_GetTimezoneAt(int64_t seconds) {
  int32_t west = 0;
  return ZoneAt(static_cast<__time64_t>(seconds), &west) ? west : 0;
}

int64_t OSAD_Time64(void) { return static_cast<int64_t>(WallNow()); }

// Windows tells no error bound of its time service to a program.
int OSAD_WallClockSynced(uint64_t* error_us) {
  *error_us = 0;
  return 0;
}

int64_t OSAD_UnixTimeUs(void) {
  int64_t ms = 0;
  if (ScriptedOrMoved(&ms)) return ms * 1000;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  // 100 ns units since 1601 to us since 1970.
  return static_cast<int64_t>(u.QuadPart / 10ull) - 11644473600000000LL;
}

void OSAD_GetLocalTime(OSAD_LocalTime* out) {
  if (out == nullptr) return;
  if (osad_fault::LocalTimeFn fn = osad_fault::LocalTimeOverride()) {
    fn(out);
    return;
  }
  SYSTEMTIME st;
  int64_t ms = 0;
  if (!ScriptedOrMoved(&ms)) {
    GetLocalTime(&st);
  } else {
    // A scripted or moved wall clock: its moment in 100 ns units since 1601,
    // then local.
    ULARGE_INTEGER u;
    u.QuadPart = static_cast<uint64_t>((ms + 11644473600000LL) * 10000LL);
    FILETIME ft;
    ft.dwLowDateTime = u.LowPart;
    ft.dwHighDateTime = u.HighPart;
    SYSTEMTIME utc;
    if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &st)) {
      GetLocalTime(&st);
    }
  }
  out->year = st.wYear;
  out->month = st.wMonth;
  out->day_of_week = st.wDayOfWeek;
  out->day = st.wDay;
  out->hour = st.wHour;
  out->minute = st.wMinute;
  out->second = st.wSecond;
  out->milliseconds = st.wMilliseconds;
}

namespace osad_clock {
// QueryPerformanceCounter in nanoseconds: the test seam scales and moves
// the counter in those units on every system.
uint64_t RealMonotonicNs() {
  static const uint64_t freq = [] {
    LARGE_INTEGER f;
    return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? static_cast<uint64_t>(f.QuadPart)
                                                           : 1000ull;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  const uint64_t ticks = static_cast<uint64_t>(c.QuadPart);
  // Whole seconds and the rest apart, so the product cannot overflow.
  return ticks / freq * 1000000000ull + ticks % freq * 1000000000ull / freq;
}
}  // namespace osad_clock

// Read through the test seam, which may scale it and add an offset.
uint64_t OSAD_PerfCounter(void) { return osad_fault::MonotonicNs(osad_clock::RealMonotonicNs()); }

// QueryPerformanceCounter is cheap already.
uint64_t OSAD_PerfCounterCoarse(void) { return OSAD_PerfCounter(); }

uint64_t OSAD_PerfFrequency(void) { return 1000000000ull; }

// No processor time counters in clock ticks on Windows.
long OSAD_ClockTicksPerSecond(void) { return 0; }
