// The processor times and memory load, in the units Windows reports them in:
// the Windows port asks the system, the Linux port reads /proc/stat and
// /proc/meminfo (linux/osad_proc_text.h), and a plain POSIX system has
// neither (both fail, posix/osad_sysinfo_plain.cpp).
#ifndef VEX_PLATFORM_OSAD_SYSINFO_H_
#define VEX_PLATFORM_OSAD_SYSINFO_H_

#include <stdint.h>

// Tests: osad_fault's kOpen fails the two readings on every port (the open of
// the files Linux reads them from).

// Idle, kernel (idle included) and user times of all processors since boot,
// in 100 ns units (Windows' GetSystemTimes). 0 on success.
int OSAD_GetSystemTimes(uint64_t* idle, uint64_t* kernel, uint64_t* user);
// Percent of physical memory in use, 0 to 100 (Windows'
// GlobalMemoryStatusEx dwMemoryLoad). 0 on success.
int OSAD_GetMemoryLoad(uint32_t* load);

#endif  // VEX_PLATFORM_OSAD_SYSINFO_H_
