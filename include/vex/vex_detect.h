/* Placeholder: filled in by the detect subsystem. */
#ifndef VEX_VEX_DETECT_H_
#define VEX_VEX_DETECT_H_

#include <stdint.h>

#include "vex/vex_export.h"

#endif
