// Error texts through strerror_r, whichever of its two forms the C library
// declares: POSIX's fills the buffer and returns 0, GNU's returns the text
// (a static one, or the buffer).
#include <cstring>

#include "platform/osad.h"

namespace {

// POSIX: an int, 0 when the buffer holds the text.
[[maybe_unused]] const char* TextOf(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
// GNU: the text itself.
[[maybe_unused]] const char* TextOf(const char* text, const char*) { return text; }

}  // namespace

const char* OSAD_StrError(int err) {
  thread_local char buf[128];
  buf[0] = '\0';
  const char* s = TextOf(strerror_r(err, buf, sizeof(buf)), buf);
  return s != nullptr && s[0] != '\0' ? s : "unknown error";
}
