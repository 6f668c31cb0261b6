// Until the log writer lands, traces are dropped as they are while no log runs.
#include "logging/cmpt_trace.h"

void CmptTrace(const char*, int32_t, const char*, const char*, int32_t, const char*, ...) {}
