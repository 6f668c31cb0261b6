// Thread ids on Linux.
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/osad.h"
#include "platform/osad_fault_state.h"

// Linux numbers its threads for the whole system; gettid has no wrapper in
// older C libraries.
uint32_t OSAD_GetTid(void) {
  uint32_t o = osad_fault::TidOverride();
  return o != 0 ? o : static_cast<uint32_t>(syscall(SYS_gettid));
}
