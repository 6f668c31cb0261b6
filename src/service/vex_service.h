// The framework's message service base and the notification service.
#ifndef VEX_SERVICE_VEX_SERVICE_H_
#define VEX_SERVICE_VEX_SERVICE_H_

#include <atomic>
#include <cstdint>

#include "service/msg_queue.h"

namespace Json {
class Value;
}

class vexService {
 public:
  vexService();
  virtual ~vexService();
  vexService(const vexService&) = delete;
  vexService& operator=(const vexService&) = delete;

  // Parses one NUL-terminated command text and runs it.
  virtual void ProcessMsg(const char* text) = 0;
  // Runs one parsed request at once; the oldest synchronous reply or null.
  virtual char* SyncCmd(const Json::Value* request) = 0;
  virtual uint32_t GetMsgId(uint32_t number) = 0;

  // Set by a synchronous command on one thread, read by every thread that
  // queues a reply.
  std::atomic<bool> m_sync_mode{false};
  MsgQueue m_queue;
  MsgQueue m_sync_queue;
  // A log of the service's own; the component never opens one.
  void* m_service_log = nullptr;
};

// The notification service: only its message id rule is used, for the
// "notify" numbers of detection notifications.
class vexCmptNotify : public vexService {
 public:
  uint32_t GetMsgId(uint32_t event) override { return (event & 0xCFFFu) | 0x13000u; }
};

#endif  // VEX_SERVICE_VEX_SERVICE_H_
