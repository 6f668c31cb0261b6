// Detection notifications: the receiver of detection events and the
// dispatcher that turns each event into a notification text.
#ifndef VEX_SERVICE_CMPT_NOTIFY_H_
#define VEX_SERVICE_CMPT_NOTIFY_H_

#include <cstdint>

class vexCmptService;

// Records the service that receives detection notifications.
void CmptSetNotifyService(vexCmptService* service);
// Called by a service's destructor: forgets the receiver when it is `service`,
// waiting for a notification being built on it to finish first.
void CmptClearNotifyService(vexCmptService* service);

#endif  // VEX_SERVICE_CMPT_NOTIFY_H_
