// Sleep precision of the calling thread, for threads that pace traffic with
// millisecond sleeps.
#ifndef VEX_PLATFORM_OSAD_PRECISE_SLEEP_H_
#define VEX_PLATFORM_OSAD_PRECISE_SLEEP_H_

#include <stdint.h>

// Lets the calling thread's sleeps and timed waits end as close to their
// deadline as the system allows, instead of up to the default slack later
// (about 50 us per sleep on Linux, which adds up over a thousand 1 ms sleeps a
// second). 0 on success. Affects the calling thread only.
int OSAD_SetPreciseSleep(void);

// Sleeps `us` microseconds as closely as the system allows (at least that
// long). For short pacing naps where a timed wait on a condition would round
// up too far (winpthreads ends those on the next whole millisecond).
void OSAD_PreciseSleepUs(uint32_t us);

#endif  // VEX_PLATFORM_OSAD_PRECISE_SLEEP_H_
