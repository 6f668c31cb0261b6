// Sleep precision of the calling thread, for threads that pace traffic with
// millisecond sleeps.
#ifndef VEX_PLATFORM_OSAD_PRECISE_SLEEP_H_
#define VEX_PLATFORM_OSAD_PRECISE_SLEEP_H_

// Lets the calling thread's sleeps and timed waits end as close to their
// deadline as the system allows, instead of up to the default slack later
// (about 50 us per sleep on Linux, which adds up over a thousand 1 ms sleeps a
// second). 0 on success. Affects the calling thread only.
int OSAD_SetPreciseSleep(void);

#endif  // VEX_PLATFORM_OSAD_PRECISE_SLEEP_H_
