// What vexcmpt reads from the library's message service besides its
// exports: whether the service answers a request, and the numbers of the
// commands by the export each one calls. One file, so a change of the
// service's internal headers touches only it.
#ifndef VEX_TOOLS_SERVICE_ACCESS_H_
#define VEX_TOOLS_SERVICE_ACCESS_H_

#include <cstdint>

namespace Json {
class Value;
}

// Whether the service runs a handler for `request` (a JSON object), read as
// the service reads its "cmd", so that what the host says is dropped is
// exactly what the service drops.
bool ServiceAnswers(const Json::Value& request);

// The number of the command that calls `export_name`; 0 when none does.
uint32_t ServiceCommandOf(const char* export_name);

#endif  // VEX_TOOLS_SERVICE_ACCESS_H_
