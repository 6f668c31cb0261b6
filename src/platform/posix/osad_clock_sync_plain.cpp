// A POSIX system tells a program no error bound of its clock discipline:
// the wall clock is never said to be synchronised.
#include "platform/osad.h"

int OSAD_WallClockSynced(uint64_t* error_us) {
  *error_us = 0;
  return 0;
}
