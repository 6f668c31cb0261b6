/* Placeholder: filled in by the usage subsystem. */
#ifndef VEX_VEX_USAGE_H_
#define VEX_VEX_USAGE_H_

#include <stdint.h>

#include "vex/vex_export.h"

#endif
