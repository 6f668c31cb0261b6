// The service's test seam: what tests reach inside a service beyond its
// public interface, its rings and its sync mode. The library never includes
// this file.
#ifndef VEX_SERVICE_SERVICE_TEST_ACCESS_H_
#define VEX_SERVICE_SERVICE_TEST_ACCESS_H_

#include <atomic>

#include "service/vex_service.h"

struct ServiceTestAccess {
  static MsgQueue& Queue(vexService& s) { return s.m_queue; }
  static MsgQueue& SyncQueue(vexService& s) { return s.m_sync_queue; }
  static std::atomic<bool>& SyncMode(vexService& s) { return s.m_sync_mode; }
};

#endif  // VEX_SERVICE_SERVICE_TEST_ACCESS_H_
