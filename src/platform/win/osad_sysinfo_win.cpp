// Processor times, memory load and the timer event, from Windows itself.
#include <windows.h>

#include "platform/osad_sysinfo.h"

#include "platform/osad_fault_state.h"

namespace {
uint64_t U64(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
}  // namespace

int OSAD_GetSystemTimes(uint64_t* idle, uint64_t* kernel, uint64_t* user) {
  if (idle == nullptr || kernel == nullptr || user == nullptr) return -1;
  // Linux reads these figures from files; the seam's failed open stands for
  // a failed reading here, so tests reach the same paths on both systems.
  if (osad_fault::Fail(osad_fault::kOpen)) return -1;
  FILETIME i, k, u;
  if (!GetSystemTimes(&i, &k, &u)) return -1;
  *idle = U64(i);
  *kernel = U64(k);
  *user = U64(u);
  return 0;
}

int OSAD_GetMemoryLoad(uint32_t* load) {
  if (load == nullptr) return -1;
  if (osad_fault::Fail(osad_fault::kOpen)) return -1;
  MEMORYSTATUSEX m;
  m.dwLength = sizeof(m);
  if (!GlobalMemoryStatusEx(&m)) return -1;
  *load = static_cast<uint32_t>(m.dwMemoryLoad);
  return 0;
}
