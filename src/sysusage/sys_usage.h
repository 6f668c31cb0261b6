// CPU and memory usage over a window of whole seconds, and the small readers
// of the system that stand in for the calls the component was first written
// against (GetSystemTimes, GlobalMemoryStatusEx and a never-signalled event used
// as a timer).
#ifndef VEX_SYSUSAGE_SYS_USAGE_H_
#define VEX_SYSUSAGE_SYS_USAGE_H_

#include <cstdint>

#include "sysusage/proc_text.h"

// Stands in for GetSystemTimes: the idle, kernel (idle included) and user
// times of all processors from the first line of /proc/stat. False, with *out
// untouched, when the file cannot be opened or read or its text not parsed.
bool SysGetSystemTimes(SysCpuTimes* out);

// Stands in for GlobalMemoryStatusEx's dwMemoryLoad: the percentage of
// physical memory in use, from /proc/meminfo. False, with *load untouched, when
// the file cannot be opened or read or its text not parsed.
bool SysGetMemoryLoad(uint32_t* load);

// Stands in for an unsignalled auto-reset event that serves only as a timer:
// nobody ever signals it, so a wait on it lasts its whole timeout and the
// thread sleeps in the kernel meanwhile. Creation can fail (no descriptor
// left); a wait on a timer that failed to be created fails.
class SysTimerEvent {
 public:
  SysTimerEvent();
  ~SysTimerEvent();
  SysTimerEvent(const SysTimerEvent&) = delete;
  SysTimerEvent& operator=(const SysTimerEvent&) = delete;

  bool Valid() const { return m_fd >= 0; }
  // Blocks for `ms` milliseconds of the monotonic clock; interruptions by
  // signals resume the wait for the time left. False when the wait fails.
  bool WaitTimeout(uint32_t ms);

 private:
  int m_fd;
};

// What the two measurements read from the system. The exports use the real
// sources; tests put in a scripted clock and scripted readings. Every call
// gets `ctx` back.
struct SysUsageSources {
  void* ctx;
  int64_t (*now_sec)(void* ctx);                      // wall clock in seconds
  bool (*wait_second)(void* ctx);                     // the processor loop's 1000 ms timer wait
  bool (*read_cpu)(void* ctx, SysCpuTimes* out);      // SysGetSystemTimes
  void (*sleep_half_second)(void* ctx);               // the memory loop's 500 ms sleep
  bool (*read_mem)(void* ctx, uint32_t* load);        // SysGetMemoryLoad
};

// The sources the exports use: OSAD_Time64, a SysTimerEvent, SysGetSystemTimes,
// OSAD_SleepMs and SysGetMemoryLoad. The processor loop's timer lives only for
// one measurement: the caller creates it and it must outlive the sources.
SysUsageSources SysRealSources(SysTimerEvent* timer);

// The processor measurement over `time_interval` seconds: one sample per
// timer wait while the elapsed seconds are below the window (a clock set back
// counts as below), then the truncated average of the samples. 0 with *usage
// set, or 1 with *usage untouched when: `usage` is null, the first reading or
// any later one fails, a wait fails, or no sample was taken (window 0).
int32_t SysMeasureCpuUsage(uint32_t time_interval, uint64_t* usage, const SysUsageSources& src);

// The memory measurement over `time_interval` seconds: a load sample every
// half second until the elapsed seconds reach the window (a clock set back
// counts as not reached), then their truncated average. 0 with *usage set, or
// 1 with *usage untouched when: `usage` is null, the window has already passed
// at the start (always for 0), or a reading fails.
int32_t SysMeasureMemoryUsage(uint32_t time_interval, uint64_t* usage, const SysUsageSources& src);

#endif  // VEX_SYSUSAGE_SYS_USAGE_H_
