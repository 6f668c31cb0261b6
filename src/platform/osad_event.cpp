// Events that a thread can wait on with a timeout, the millisecond monotonic
// clock, and the tick rate of the system's processor time counters.
#include <cerrno>
#include <cstdint>
#include <new>

#include "platform/osad.h"

// OSAD_PORTABLE_WAIT builds the portable form on Linux too, so that it can be
// tested where it is not the one in use.
#if defined(__linux__) && !defined(OSAD_PORTABLE_WAIT)
#define OSAD_EVENTFD_WAIT 1
#endif

#if defined(OSAD_EVENTFD_WAIT)
#include <poll.h>
#include <sys/eventfd.h>
#elif defined(_WIN32) && !defined(OSAD_PORTABLE_WAIT)
#define OSAD_WIN32_WAIT 1
#include <windows.h>
#else
#include <pthread.h>
#include <time.h>
#endif

#if defined(__linux__) || defined(__unix__)
#include <unistd.h>
#define OSAD_HAVE_SYSCONF 1
#endif

int64_t OSAD_MonotonicMs(void) {
  // Through the counter, so that the test seam's monotonic offset moves these
  // deadlines as it moves every other monotonic reading of the library.
  return static_cast<int64_t>(OSAD_PerfCounter() / (OSAD_PerfFrequency() / 1000));
}

long OSAD_ClockTicksPerSecond(void) {
#if defined(OSAD_HAVE_SYSCONF)
  const long ticks = sysconf(_SC_CLK_TCK);
  return ticks > 0 ? ticks : 0;
#else
  return 0;  // no processor time counters in clock ticks on this system
#endif
}

#if defined(OSAD_EVENTFD_WAIT)

// An eventfd that is never read: once written it stays readable, which is
// exactly a manual-reset event that every waiter sees.
struct OSAD_Event {
  int fd;
};

OSAD_Event* OSAD_EventCreate(void) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  OSAD_Event* e = new (std::nothrow) OSAD_Event{fd};
  if (e == nullptr) close(fd);
  return e;
}

void OSAD_EventDestroy(OSAD_Event* event) {
  if (event == nullptr) return;
  close(event->fd);
  delete event;
}

int OSAD_EventSet(OSAD_Event* event) {
  if (event == nullptr) return -1;
  const uint64_t one = 1;
  // A full counter (never reached by one write per stop) still leaves the
  // descriptor readable, which is all that matters.
  const ssize_t n = write(event->fd, &one, sizeof(one));
  return n == static_cast<ssize_t>(sizeof(one)) || errno == EAGAIN ? 0 : -1;
}

int OSAD_EventReset(OSAD_Event* event) {
  if (event == nullptr) return -1;
  uint64_t count = 0;
  // Non-blocking: an unsignalled event gives EAGAIN and stays as it is.
  const ssize_t n = read(event->fd, &count, sizeof(count));
  return n == static_cast<ssize_t>(sizeof(count)) || errno == EAGAIN ? 0 : -1;
}

int OSAD_EventWait(OSAD_Event* event, uint32_t ms) {
  if (event == nullptr) return OSAD_WAIT_FAILED;
  const int64_t deadline = OSAD_MonotonicMs() + ms;
  for (;;) {
    pollfd p{event->fd, POLLIN, 0};
    const int64_t left = deadline - OSAD_MonotonicMs();
    const int rc = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (rc > 0) return (p.revents & POLLIN) != 0 ? OSAD_WAIT_SIGNALLED : OSAD_WAIT_FAILED;
    if (rc < 0 && errno != EINTR) return OSAD_WAIT_FAILED;
    // Timed out or interrupted by a signal: the deadline decides.
    if (deadline - OSAD_MonotonicMs() <= 0) return OSAD_WAIT_TIMEOUT;
  }
}

#elif defined(OSAD_WIN32_WAIT)

// A manual-reset event of Windows itself.
struct OSAD_Event {
  HANDLE h;
};

OSAD_Event* OSAD_EventCreate(void) {
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (h == nullptr) return nullptr;
  OSAD_Event* e = new (std::nothrow) OSAD_Event{h};
  if (e == nullptr) CloseHandle(h);
  return e;
}

void OSAD_EventDestroy(OSAD_Event* event) {
  if (event == nullptr) return;
  CloseHandle(event->h);
  delete event;
}

int OSAD_EventSet(OSAD_Event* event) { return event != nullptr && SetEvent(event->h) ? 0 : -1; }

int OSAD_EventReset(OSAD_Event* event) { return event != nullptr && ResetEvent(event->h) ? 0 : -1; }

int OSAD_EventWait(OSAD_Event* event, uint32_t ms) {
  if (event == nullptr) return OSAD_WAIT_FAILED;
  // INFINITE is 0xFFFFFFFF; a wait that long is taken one millisecond short.
  switch (WaitForSingleObject(event->h, ms == INFINITE ? ms - 1 : ms)) {
    case WAIT_OBJECT_0:
      return OSAD_WAIT_SIGNALLED;
    case WAIT_TIMEOUT:
      return OSAD_WAIT_TIMEOUT;
    default:
      return OSAD_WAIT_FAILED;
  }
}

#else  // the portable form: a flag under a mutex and a condition variable

struct OSAD_Event {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  bool set;
};

OSAD_Event* OSAD_EventCreate(void) {
  OSAD_Event* e = new (std::nothrow) OSAD_Event;
  if (e == nullptr) return nullptr;
  e->set = false;
  if (pthread_mutex_init(&e->lock, nullptr) != 0) {
    delete e;
    return nullptr;
  }
  if (pthread_cond_init(&e->cond, nullptr) != 0) {
    pthread_mutex_destroy(&e->lock);
    delete e;
    return nullptr;
  }
  return e;
}

void OSAD_EventDestroy(OSAD_Event* event) {
  if (event == nullptr) return;
  pthread_cond_destroy(&event->cond);
  pthread_mutex_destroy(&event->lock);
  delete event;
}

int OSAD_EventSet(OSAD_Event* event) {
  if (event == nullptr) return -1;
  pthread_mutex_lock(&event->lock);
  event->set = true;
  pthread_cond_broadcast(&event->cond);
  pthread_mutex_unlock(&event->lock);
  return 0;
}

int OSAD_EventReset(OSAD_Event* event) {
  if (event == nullptr) return -1;
  pthread_mutex_lock(&event->lock);
  event->set = false;
  pthread_mutex_unlock(&event->lock);
  return 0;
}

int OSAD_EventWait(OSAD_Event* event, uint32_t ms) {
  if (event == nullptr) return OSAD_WAIT_FAILED;
  const int64_t deadline = OSAD_MonotonicMs() + ms;
  pthread_mutex_lock(&event->lock);
  int result = OSAD_WAIT_TIMEOUT;
  for (;;) {
    if (event->set) {
      result = OSAD_WAIT_SIGNALLED;
      break;
    }
    const int64_t left = deadline - OSAD_MonotonicMs();
    if (left <= 0) break;
    // The condition variable takes a wall-clock deadline; waiting at most
    // 100 ms at a time and checking the monotonic deadline in between keeps
    // a wall clock that is set back from lengthening the wait.
    const int64_t step = left < 100 ? left : 100;
    timespec abs{};
    clock_gettime(CLOCK_REALTIME, &abs);
    abs.tv_sec += static_cast<time_t>(step / 1000);
    abs.tv_nsec += static_cast<long>(step % 1000) * 1000000L;
    if (abs.tv_nsec >= 1000000000L) {
      abs.tv_sec += 1;
      abs.tv_nsec -= 1000000000L;
    }
    const int rc = pthread_cond_timedwait(&event->cond, &event->lock, &abs);
    if (rc != 0 && rc != ETIMEDOUT && rc != EINTR) {
      result = OSAD_WAIT_FAILED;
      break;
    }
  }
  pthread_mutex_unlock(&event->lock);
  return result;
}

#endif
