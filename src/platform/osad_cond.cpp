// Timed waits on a condition variable. The deadline is taken on the clock
// the condition variable measures its time-outs with: the monotonic clock
// where the system lets a condition variable use it, so that a change of the
// wall clock neither ends nor stretches a wait; the wall clock elsewhere.
#include <cerrno>
#include <ctime>

#include "platform/osad.h"
#include "platform/osad_fault_state.h"
#if defined(_WIN32)
#include "platform/osad_precise_sleep.h"
#endif

namespace {

#if defined(__linux__)
constexpr clockid_t kWaitClock = CLOCK_MONOTONIC;
#else
constexpr clockid_t kWaitClock = CLOCK_REALTIME;
#endif

}  // namespace

int OSAD_CondInit(OSAD_Cond* cond) {
  if (cond == nullptr) return EINVAL;
  pthread_condattr_t a;
  int rc = pthread_condattr_init(&a);
  if (rc != 0) return rc;
#if defined(__linux__)
  rc = pthread_condattr_setclock(&a, kWaitClock);
#endif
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
#if defined(_WIN32)
  // winpthreads ends a timed wait on the next whole millisecond after
  // rounding the time-out up, so a 1 ms nap lasts over 2 ms and every paced
  // second of the detection stretches. The last few milliseconds are slept
  // instead, with the mutex let go as the wait would let it go; a broadcast
  // meanwhile is seen by the caller's own test of its condition on return.
  struct timespec now;
  clock_gettime(kWaitClock, &now);
  const uint64_t now_ns =
      static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
  if (deadline <= now_ns) return ETIMEDOUT;
  if (deadline - now_ns <= 4000000ull) {
    OSAD_MutexUnLock(mutex);
    OSAD_PreciseSleepUs(static_cast<uint32_t>((deadline - now_ns + 999) / 1000));
    OSAD_MutexLock(mutex);
    return ETIMEDOUT;
  }
#endif
  struct timespec at;
  at.tv_sec = static_cast<time_t>(deadline / 1000000000ull);
  at.tv_nsec = static_cast<long>(deadline % 1000000000ull);
  int rc;
  do {
    rc = pthread_cond_timedwait(&cond->c, &mutex->m, &at);
  } while (rc == EINTR);
  return rc;
}
