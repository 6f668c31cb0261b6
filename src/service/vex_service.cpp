#include "service/vex_service.h"

vexService::vexService() = default;

// The members are torn down in reverse order: m_sync_queue, then m_queue. The
// component never opens a service log, so there is nothing to release there.
vexService::~vexService() = default;
