// Pure functions over the texts of /proc/stat and /proc/meminfo and over the
// processor counters read from them. Nothing here touches the file system, so
// every rule can be checked against fixed texts.
#ifndef VEX_SYSUSAGE_PROC_TEXT_H_
#define VEX_SYSUSAGE_PROC_TEXT_H_

#include <cstddef>
#include <cstdint>

// The three processor counters in the shape the usage arithmetic expects: 100 ns
// units summed over all processors since boot. `kernel` includes `idle`, as on
// the system the component was first written for.
struct SysCpuTimes {
  uint64_t idle;
  uint64_t kernel;
  uint64_t user;
};

// Reads the aggregate "cpu" line (the first line) of a /proc/stat text of `len`
// bytes; the text need not be NUL-terminated and may end without a line feed.
// The kernel's fields are user nice system idle iowait irq softirq steal guest
// guest_nice, in clock ticks of `ticks_per_second`. They map to
//   idle   = idle + iowait
//   kernel = system + irq + softirq + steal + idle + iowait
//   user   = user + nice
// Guest time is already counted inside user (and guest_nice inside nice), so it
// is not added again. Old kernels print fewer fields: the first four are
// required, missing later ones read as 0.
// False, with *out untouched, for a text that does not start with such a line,
// a field that is no decimal number, a value that does not fit in 64 bits in
// 100 ns units, or a `ticks_per_second` of 0.
bool SysParseProcStat(const char* text, size_t len, uint64_t ticks_per_second, SysCpuTimes* out);

// Reads the memory load from a /proc/meminfo text of `len` bytes:
// (MemTotal - MemAvailable) * 100 / MemTotal, cut toward zero, so 0 to 100.
// Only complete lines count (a line ends at a line feed or at the end of the
// text); the first line of each name is taken.
// False, with *load untouched, when either line is missing or malformed, when
// MemTotal is 0, or when MemAvailable exceeds MemTotal.
bool SysParseMemInfo(const char* text, size_t len, uint32_t* load);

// One processor sample between two readings, in whole percent cut toward zero:
// with dI, dK, dU the differences of idle, kernel and user,
//   (dK + dU - dI) * 100 / (dK + dU).
// A sample whose total difference is 0 (counters that did not move) counts as
// 0 % rather than dividing by zero. Readings of /proc can step back (the iowait
// count notably does), which would make the busy part exceed the total; such a
// sample is capped at 100 %, and the product is formed without overflow.
uint64_t SysCpuSamplePercent(const SysCpuTimes& prev, const SysCpuTimes& cur);

#endif  // VEX_SYSUSAGE_PROC_TEXT_H_
