// The process-wide registry of compiled maps behind handles 0 to 9, and the
// entry points that the exports, the commands and the command-line host share.
#ifndef VEX_DIGITMAP_DIGITMAP_REGISTRY_H_
#define VEX_DIGITMAP_DIGITMAP_REGISTRY_H_

#include <cstdint>

#include "vex/vex_digitmap.h"

constexpr int32_t DM_MAX_HANDLES = 10;

// Which alternatives decided a match.
struct DigitMapMatchInfo {
  // The alternative that matched completely (the first complete one in map
  // order); -1 unless the result is DM_COMPLETE.
  int32_t matched_alt;
  // The alternative whose result and length were reported; -1 when no
  // alternative was matched (DM_UNSET).
  int32_t best_alt;
};

// vex_digitmap_match, also telling which alternative matched. `info` may be
// null; when given it is always written (-1, -1 when nothing was matched).
uint32_t DigitMapMatchHandle(int32_t handle, const char* number, DigitMapResult* result,
                             DigitMapMatchInfo* info);

// Bit h set for every registered handle h.
uint32_t DigitMapRegisteredMask();

// Destroys every registered map. Runs when the library unloads; tests use it
// to start from an empty registry.
void DigitMapReleaseAll();

#endif  // VEX_DIGITMAP_DIGITMAP_REGISTRY_H_
