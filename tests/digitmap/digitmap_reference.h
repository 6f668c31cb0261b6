// The matcher the library used before maps were compiled into tables, kept
// for the tests and the differential fuzz target only.
#ifndef VEX_TESTS_DIGITMAP_DIGITMAP_REFERENCE_H_
#define VEX_TESTS_DIGITMAP_DIGITMAP_REFERENCE_H_

#include "digitmap/digitmap.h"

// Matches `number` against every alternative of a compiled map by walking its
// pattern text; what DigitMapMatchAll must give for the same map and number.
// Sets m_matched_alt (and the outcome's matched_alt) on a complete match.
DigitMapOutcome DigitMapReferenceMatchAll(DigitMap* map, const char* number);

#endif  // VEX_TESTS_DIGITMAP_DIGITMAP_REFERENCE_H_
