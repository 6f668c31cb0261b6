/* Placeholder: filled in by the digitmap subsystem. */
#ifndef VEX_VEX_DIGITMAP_H_
#define VEX_VEX_DIGITMAP_H_

#include <stdint.h>

#include "vex/vex_export.h"

#endif
