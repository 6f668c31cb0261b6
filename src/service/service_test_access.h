// The one way tests reach a service's rings and its sync mode directly.
#ifndef VEX_TESTS_SERVICE_SERVICE_TEST_PEER_H_
#define VEX_TESTS_SERVICE_SERVICE_TEST_PEER_H_

#include <atomic>

#include "service/vex_service.h"

class vexServiceTestPeer {
 public:
  static MsgQueue& Queue(vexService& s) { return s.m_queue; }
  static MsgQueue& SyncQueue(vexService& s) { return s.m_sync_queue; }
  static std::atomic<bool>& SyncMode(vexService& s) { return s.m_sync_mode; }
};

#endif  // VEX_TESTS_SERVICE_SERVICE_TEST_PEER_H_
