// Process and thread ids for paths that read them at every call, such as the
// prefix of every log record: the values OSAD_GetPid and OSAD_GetTid give
// (test overrides included), asked of the kernel once per process and once
// per thread instead of at every call.
#ifndef VEX_PLATFORM_OSAD_LOGIDS_H_
#define VEX_PLATFORM_OSAD_LOGIDS_H_

#include <stdint.h>

uint32_t OSAD_GetPidCached(void);
uint32_t OSAD_GetTidCached(void);

#endif  // VEX_PLATFORM_OSAD_LOGIDS_H_
