// Timed waits on a condition variable (winpthreads). Its condition variables
// measure time-outs on the wall clock only, so the deadline is taken on it.
#include <cerrno>
#include <ctime>

#include <pthread.h>

#include "platform/osad.h"
#include "platform/osad_fault_state.h"
#include "platform/osad_pthread_wait.h"
#include "platform/osad_precise_sleep.h"

namespace {

constexpr clockid_t kWaitClock = CLOCK_REALTIME;

uint64_t NowNs() {
  struct timespec now;
  clock_gettime(kWaitClock, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

int OSAD_CondInit(OSAD_Cond* cond) { return cond ? pthread_cond_init(&cond->c, nullptr) : EINVAL; }

int OSAD_CondDestroy(OSAD_Cond* cond) { return cond ? pthread_cond_destroy(&cond->c) : EINVAL; }

int OSAD_CondBroadcast(OSAD_Cond* cond) { return cond ? pthread_cond_broadcast(&cond->c) : EINVAL; }

uint64_t OSAD_DeadlineAfterMs(uint32_t ms) {
  return NowNs() + osad_fault::ScaleWaitNs(static_cast<uint64_t>(ms) * 1000000ull);
}

int OSAD_CondWaitUntil(OSAD_Cond* cond, OSAD_Mutex* mutex, uint64_t deadline) {
  if (cond == nullptr || mutex == nullptr) return EINVAL;
  // winpthreads ends a timed wait on the next whole millisecond after
  // rounding the time-out up, so a 1 ms nap lasts over 2 ms and every paced
  // second of the detection stretches. The last few milliseconds are slept
  // instead, with the mutex let go as the wait would let it go; a broadcast
  // meanwhile is seen by the caller's own test of its condition on return.
  const uint64_t now_ns = NowNs();
  if (deadline <= now_ns) return ETIMEDOUT;
  if (deadline - now_ns <= 4000000ull) {
    OSAD_MutexUnLock(mutex);
    OSAD_PreciseSleepUs(static_cast<uint32_t>((deadline - now_ns + 999) / 1000));
    OSAD_MutexLock(mutex);
    return ETIMEDOUT;
  }
  return OsadPthreadWaitUntil(&cond->c, &mutex->m, deadline);
}
