// POSIX offers no way to ask for more precise wake-ups (Linux's timer slack,
// linux/osad_precise_sleep.cpp): sleeps keep the system's own precision.
#include "platform/osad_precise_sleep.h"

int OSAD_SetPreciseSleep(void) { return -1; }
