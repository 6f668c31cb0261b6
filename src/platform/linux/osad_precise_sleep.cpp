// The timer slack of Linux, which lets the kernel put a sleeping thread's
// wake-up off by up to 50 microseconds unless the thread asks otherwise.
#include "platform/osad_precise_sleep.h"

#include <sys/prctl.h>

int OSAD_SetPreciseSleep(void) {
  // The slack is in nanoseconds; 1 is the smallest the kernel accepts (0
  // would restore the default).
  return prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0 ? 0 : -1;
}
