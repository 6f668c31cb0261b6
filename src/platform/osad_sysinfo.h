// The processor times and memory load as Windows reports them. The Linux
// build reads /proc instead (sysusage/sys_usage.cpp); these are the Windows
// calls themselves.
#ifndef VEX_PLATFORM_OSAD_SYSINFO_H_
#define VEX_PLATFORM_OSAD_SYSINFO_H_

#include <stdint.h>

// Tests: osad_fault's kOpen fails the two readings too, standing in for the
// failed open of the files Linux reads them from.

// GetSystemTimes: idle, kernel (idle included) and user times of all
// processors, in 100 ns units. 0 on success.
int OSAD_GetSystemTimes(uint64_t* idle, uint64_t* kernel, uint64_t* user);
// GlobalMemoryStatusEx's dwMemoryLoad: percent of physical memory in use.
// 0 on success.
int OSAD_GetMemoryLoad(uint32_t* load);

#endif  // VEX_PLATFORM_OSAD_SYSINFO_H_
