// Error texts from the GNU C library.
#include <cstring>

#include "platform/osad.h"

const char* OSAD_StrError(int err) {
  thread_local char buf[128];
  // GNU strerror_r may return a static text instead of filling the buffer.
  const char* s = strerror_r(err, buf, sizeof(buf));
  return s != nullptr ? s : "unknown error";
}
