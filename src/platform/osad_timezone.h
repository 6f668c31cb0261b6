// The local zone's offset at a given moment rather than now.
#ifndef VEX_PLATFORM_OSAD_TIMEZONE_H_
#define VEX_PLATFORM_OSAD_TIMEZONE_H_

#include <cstdint>

// Minutes west of UTC in effect at `seconds` since 1970 (local time + this =
// UTC at that moment); 0 when the moment cannot be converted. Unlike
// OSAD_GetTimezone it follows summer time at that moment, not today.
int32_t OSAD_GetTimezoneAt(int64_t seconds);

#endif  // VEX_PLATFORM_OSAD_TIMEZONE_H_
