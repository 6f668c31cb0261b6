// Detection notifications: the receiver of detection events and the
// dispatcher that turns each event into a notification text.
#ifndef VEX_SERVICE_CMPT_NOTIFY_H_
#define VEX_SERVICE_CMPT_NOTIFY_H_

#include <cstdint>

#include "vex/vex_detect.h"

class vexCmptService;

// Records the service that receives detection notifications.
void CmptSetNotifyService(vexCmptService* service);
// Called by a service's destructor: forgets the receiver when it is `service`,
// waiting for a notification being built on it to finish first.
void CmptClearNotifyService(vexCmptService* service);

// The detection callback that command 11 registers: event 1 becomes a
// progress notification, event 2 a result notification, on the asynchronous
// ring of the recorded service; other events and a missing receiver give
// nothing. Runs on the detection's send thread. Returns 0.
int32_t VEX_CALL CmptDetectEventDispatch(int32_t event, int32_t current_level, int32_t total_level,
                                         const QosStat* stat);

#endif  // VEX_SERVICE_CMPT_NOTIFY_H_
