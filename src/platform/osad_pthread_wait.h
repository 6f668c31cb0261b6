// A timed wait on a pthread condition variable up to a deadline in
// nanoseconds on the clock the variable measures, resumed after a signal
// interrupts it. Both ports run pthreads (winpthreads on Windows); each takes
// the deadline on the clock its condition variables use.
#ifndef VEX_PLATFORM_OSAD_PTHREAD_WAIT_H_
#define VEX_PLATFORM_OSAD_PTHREAD_WAIT_H_

#include <cerrno>
#include <cstdint>
#include <ctime>

#include <pthread.h>

inline int OsadPthreadWaitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t deadline_ns) {
  struct timespec at;
  at.tv_sec = static_cast<time_t>(deadline_ns / 1000000000ull);
  at.tv_nsec = static_cast<long>(deadline_ns % 1000000000ull);
  int rc;
  do {
    rc = pthread_cond_timedwait(cond, mutex, &at);
  } while (rc == EINTR);
  return rc;
}

#endif  // VEX_PLATFORM_OSAD_PTHREAD_WAIT_H_
