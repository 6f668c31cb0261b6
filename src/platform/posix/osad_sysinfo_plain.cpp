// POSIX gives no reading of the whole machine's processor times or memory
// load (Linux's /proc does, linux/osad_sysinfo_linux.cpp): both readings fail,
// and the usage functions answer that they could not measure.
#include "platform/osad_sysinfo.h"

int OSAD_GetSystemTimes(uint64_t*, uint64_t*, uint64_t*) { return -1; }

int OSAD_GetMemoryLoad(uint32_t*) { return -1; }
