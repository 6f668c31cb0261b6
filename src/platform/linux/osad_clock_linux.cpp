// The coarse monotonic counter on Linux.
#include <ctime>

#include "platform/osad.h"
#include "platform/osad_fault_state.h"

uint64_t OSAD_PerfCounterCoarse(void) {
  // The clock as of the last timer tick: no counter read, a fraction of the
  // precise clock's cost.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return osad_fault::MonotonicNs(static_cast<uint64_t>(ts.tv_sec) * 1000000000ull +
                                 static_cast<uint64_t>(ts.tv_nsec));
}
