// A whole-seconds clock makes a window of N seconds take N samples, or N - 1
// when the window starts just before the second changes; for N = 1 that is no
// sample and a failed measurement. Tests that need a given count start well
// clear of a change.
#ifndef VEX_TESTS_SYSUSAGE_CLOCK_MARGIN_H_
#define VEX_TESTS_SYSUSAGE_CLOCK_MARGIN_H_

#include <time.h>

#include <chrono>
#include <thread>

// Returns with at least 100 ms left before the wall clock's second changes;
// waits at most 100 ms.
inline void AwayFromSecondChange() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const long left_ms = (1000000000L - ts.tv_nsec) / 1000000L;
  if (left_ms < 100) std::this_thread::sleep_for(std::chrono::milliseconds(left_ms + 5));
}

// Returns just after the wall clock's second changed; waits at most a second.
inline void JustAfterSecondChange() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000L - ts.tv_nsec + 2000000L));
}

#endif  // VEX_TESTS_SYSUSAGE_CLOCK_MARGIN_H_
