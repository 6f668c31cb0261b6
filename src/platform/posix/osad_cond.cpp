// Timed waits on a condition variable. The condition variable measures its
// time-outs on the monotonic clock, and the deadline is taken on the same
// clock, so that a change of the wall clock neither ends nor stretches a wait.
#include <cerrno>
#include <ctime>

#include <pthread.h>

#include "platform/osad.h"
#include "platform/osad_fault_state.h"
#include "platform/osad_pthread_wait.h"

namespace {
constexpr clockid_t kWaitClock = CLOCK_MONOTONIC;
}  // namespace

int OSAD_CondInit(OSAD_Cond* cond) {
  if (cond == nullptr) return EINVAL;
  pthread_condattr_t a;
  int rc = pthread_condattr_init(&a);
  if (rc != 0) return rc;
  rc = pthread_condattr_setclock(&a, kWaitClock);
  if (rc == 0) rc = pthread_cond_init(&cond->c, &a);
  pthread_condattr_destroy(&a);
  return rc;
}

int OSAD_CondDestroy(OSAD_Cond* cond) { return cond ? pthread_cond_destroy(&cond->c) : EINVAL; }

int OSAD_CondBroadcast(OSAD_Cond* cond) { return cond ? pthread_cond_broadcast(&cond->c) : EINVAL; }

uint64_t OSAD_DeadlineAfterMs(uint32_t ms) {
  struct timespec now;
  clock_gettime(kWaitClock, &now);
  uint64_t ns = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
  return ns + osad_fault::ScaleWaitNs(static_cast<uint64_t>(ms) * 1000000ull);
}

int OSAD_CondWaitUntil(OSAD_Cond* cond, OSAD_Mutex* mutex, uint64_t deadline) {
  if (cond == nullptr || mutex == nullptr) return EINVAL;
  return OsadPthreadWaitUntil(&cond->c, &mutex->m, deadline);
}
