// Wall clocks, the monotonic counter and time conversions. The coarse
// counter is the port's (linux/osad_clock_linux.cpp, or
// posix/osad_clock_plain.cpp).
#include <ctime>

#include <sys/time.h>
#include <unistd.h>

#include "platform/osad.h"
#include "platform/osad_fault_state.h"
#include "platform/osad_tm.h"

namespace {

struct timespec WallNow() {
  struct timespec ts;
  if (int64_t ms; osad_fault::ScriptedWallMs(&ms)) {
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  } else {
    clock_gettime(CLOCK_REALTIME, &ts);
  }
  ts.tv_sec += static_cast<time_t>(osad_fault::WallOffsetSec());
  return ts;
}

}  // namespace

int OSAD_GetTime(OSAD_TIME* out) {
  if (out == nullptr) return -1;
  struct timespec ts = WallNow();
  struct tm tm;
  if (gmtime_r(&ts.tv_sec, &tm) == nullptr) return -1;
  *out = OsadTimeFromTm(tm);
  return 0;
}

int64_t OSAD_MkTime(const OSAD_TIME* in) {
  if (in == nullptr) return -1;
  // The same range on every port, Windows' own: no local date before 1970,
  // and no moment before 1970 UTC, which has no count of seconds since 1970.
  if (in->tm_year < 70) return -1;
  struct tm tm = OsadTmForMkTime(*in);
  time_t t = mktime(&tm);
  return t < 0 ? -1 : static_cast<int64_t>(t);
}

int32_t OSAD_GetTimezone(void) {
  struct timespec ts = WallNow();
  struct tm tm;
  if (localtime_r(&ts.tv_sec, &tm) == nullptr) return 0;
  return static_cast<int32_t>(-tm.tm_gmtoff / 60);
}

int64_t OSAD_Time64(void) { return static_cast<int64_t>(WallNow().tv_sec); }

int64_t OSAD_UnixTimeUs(void) {
  struct timespec ts = WallNow();
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void OSAD_GetLocalTime(OSAD_LocalTime* out) {
  if (out == nullptr) return;
  if (osad_fault::LocalTimeFn fn = osad_fault::LocalTimeOverride()) {
    fn(out);
    return;
  }
  struct timespec ts = WallNow();
  // The broken-down time of the last second this thread asked about: within
  // one second only the milliseconds change, and the zone conversion (a lock
  // and a table search in the C library) is what a log record would
  // otherwise pay for at every line. A zone change shows from the next second
  // on (localtime_r itself only sees one after a tzset).
  struct Cached {
    time_t sec;
    bool valid;
    OSAD_LocalTime t;
  };
  static thread_local Cached cache{0, false, {}};
  if (!cache.valid || cache.sec != ts.tv_sec) {
    struct tm tm;
    if (localtime_r(&ts.tv_sec, &tm) == nullptr) tm = {};
    cache.t.year = static_cast<uint16_t>(tm.tm_year + 1900);
    cache.t.month = static_cast<uint16_t>(tm.tm_mon + 1);
    cache.t.day_of_week = static_cast<uint16_t>(tm.tm_wday);
    cache.t.day = static_cast<uint16_t>(tm.tm_mday);
    cache.t.hour = static_cast<uint16_t>(tm.tm_hour);
    cache.t.minute = static_cast<uint16_t>(tm.tm_min);
    cache.t.second = static_cast<uint16_t>(tm.tm_sec);
    cache.sec = ts.tv_sec;
    cache.valid = true;
  }
  *out = cache.t;
  out->milliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000L);
}

namespace osad_clock {
uint64_t RealMonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace osad_clock

// Read through the test seam, which may scale it and add an offset.
uint64_t OSAD_PerfCounter(void) { return osad_fault::MonotonicNs(osad_clock::RealMonotonicNs()); }

uint64_t OSAD_PerfFrequency(void) { return 1000000000ull; }

long OSAD_ClockTicksPerSecond(void) {
  const long ticks = sysconf(_SC_CLK_TCK);
  return ticks > 0 ? ticks : 0;
}
