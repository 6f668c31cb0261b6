/* Everything a host needs: include this one header. */
#ifndef VEX_VEX_CMPT_H_
#define VEX_VEX_CMPT_H_

#include "vex/vex_version.h"
#include "vex/vex_service.h"
#include "vex/vex_log.h"
#include "vex/vex_digitmap.h"
#include "vex/vex_detect.h"
#include "vex/vex_cert.h"
#include "vex/vex_usage.h"

#endif /* VEX_VEX_CMPT_H_ */
