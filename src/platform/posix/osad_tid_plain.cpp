// Thread ids where POSIX gives a thread no number (Linux has one,
// linux/osad_tid_linux.cpp): each thread takes the next of a count of the
// process the first time it asks, so two live threads never share one.
#include <atomic>

#include "platform/osad.h"
#include "platform/osad_fault_state.h"

uint32_t OSAD_GetTid(void) {
  if (uint32_t o = osad_fault::TidOverride()) return o;
  static std::atomic<uint32_t> next{1};
  thread_local uint32_t mine = 0;
  if (mine == 0) mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}
