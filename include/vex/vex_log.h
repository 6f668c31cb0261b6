/* Placeholder: filled in by the log subsystem. */
#ifndef VEX_VEX_LOG_H_
#define VEX_VEX_LOG_H_

#include <stdint.h>

#include "vex/vex_export.h"

#endif
