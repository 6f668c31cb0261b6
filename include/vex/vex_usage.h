/*
 * How busy the machine is over a window of whole seconds: the average
 * processor usage and the average physical memory load, in whole percent.
 *
 * Both functions block the calling thread for the whole window (they sleep in
 * the kernel meanwhile) and keep no state between calls, so any number of
 * threads may call them at once. Posted as commands 9 and 10 they hold the
 * service's worker for the window, and commands posted behind them wait.
 */
#ifndef VEX_VEX_USAGE_H_
#define VEX_VEX_USAGE_H_

#include <stdint.h>

#include "vex/vex_export.h"

VEX_EXTERN_C_BEGIN

/* Result codes of both functions. */
#define VEX_USAGE_OK 0     /* measured; the result is written */
#define VEX_USAGE_FAILED 1 /* nothing measured; the result is untouched */

/* Average processor usage of all processors over `time_interval` seconds: one
 * sample after each second while the window lasts (N samples for N seconds, or
 * N - 1 when the call starts just before the clock's second changes), each a
 * whole percent cut toward zero, and their average cut toward zero (0 to 100).
 * `cpu_usage` is the caller's; it is written only on success.
 * Returns 0 on success; 1, leaving *cpu_usage untouched, when `cpu_usage` is
 * null (at once), when `time_interval` is 0 (at once) or the window passed
 * before the first sample, or when the system's processor times or the timer
 * fail. Any thread. */
VEX_API int32_t VEX_CALL vex_cmpt_get_cpu_usage(uint32_t time_interval, uint64_t* cpu_usage);

/* Average physical memory load over `time_interval` seconds: a sample of the
 * percentage of memory in use every half second until the window has passed
 * (about two per second), averaged and cut toward zero (0 to 100).
 * `memory_usage` is the caller's; it is written only on success.
 * Returns 0 on success; 1, leaving *memory_usage untouched, when
 * `memory_usage` is null or `time_interval` is 0 (both at once), or when the
 * system's memory status cannot be read. Any thread. */
VEX_API int32_t VEX_CALL vex_cmpt_get_meomory_usage(uint32_t time_interval, uint64_t* memory_usage);

VEX_EXTERN_C_END

#endif /* VEX_VEX_USAGE_H_ */
