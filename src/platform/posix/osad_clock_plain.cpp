// The coarse monotonic counter where the system has no cheaper clock than
// the precise one (linux/osad_clock_linux.cpp has one): the precise counter
// itself, which is never behind.
#include "platform/osad.h"

uint64_t OSAD_PerfCounterCoarse(void) { return OSAD_PerfCounter(); }
