/* Placeholder: filled in by the cert subsystem. */
#ifndef VEX_VEX_CERT_H_
#define VEX_VEX_CERT_H_

#include <stdint.h>

#include "vex/vex_export.h"

#endif
