// The component's trace call and its log control.
#ifndef VEX_LOGGING_CMPT_TRACE_H_
#define VEX_LOGGING_CMPT_TRACE_H_

#include <cstdint>

// Writes one record into the component log when it runs and the level passes
// its filter; does nothing otherwise. Never fails towards the caller. Any
// thread.
void CmptTrace(const char* module, int32_t level, const char* function, const char* file,
               int32_t line, const char* format, ...) __attribute__((format(printf, 6, 7)));

// The usual call site: module "Cmpt", the calling function's name as the
// traces spell it, this source file and line.
#define CMPT_TRACE(level, function, ...) \
  CmptTrace("Cmpt", (level), (function), __FILE__, __LINE__, __VA_ARGS__)

#endif  // VEX_LOGGING_CMPT_TRACE_H_
