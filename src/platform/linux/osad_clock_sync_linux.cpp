// Whether the kernel's clock discipline (NTP or PTP daemons drive it) holds
// the wall clock to UTC, and how far off it may be.
#include <sys/timex.h>

#include "platform/osad.h"

int OSAD_WallClockSynced(uint64_t* error_us) {
  struct timex tx = {};
  const int state = adjtimex(&tx);
  // The kernel's own bound, also while unsynchronised (it grows then).
  *error_us = state != -1 && tx.maxerror > 0 ? static_cast<uint64_t>(tx.maxerror) : 0;
  if (state == -1 || state == TIME_ERROR || (tx.status & STA_UNSYNC) != 0) return 0;
  return 1;
}
