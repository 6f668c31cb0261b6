// Microsecond sleeps on POSIX; how precise they are is the port's
// (OSAD_SetPreciseSleep: linux/osad_precise_sleep.cpp, or
// posix/osad_precise_sleep_plain.cpp).
#include "platform/osad_precise_sleep.h"

#include <errno.h>
#include <time.h>

void OSAD_PreciseSleepUs(uint32_t us) {
  struct timespec req;
  req.tv_sec = us / 1000000;
  req.tv_nsec = static_cast<long>(us % 1000000) * 1000L;
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}
