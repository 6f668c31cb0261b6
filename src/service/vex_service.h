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
  // Runs one parsed request at once; its reply text, or null.
  virtual char* SyncCmd(const Json::Value* request) = 0;
  virtual uint32_t GetMsgId(uint32_t number) = 0;

  // The asynchronous pair as the entry points and the worker use it: texts
  // posted in, and the replies and notifications the host collects.
  bool PushIn(const char* bytes, uint32_t len) { return m_queue.PushIn(bytes, len); }
  bool PopIn(char** out) { return m_queue.PopIn(out); }
  bool PopOut(char** out) { return m_queue.PopOut(out); }
  // A notification always goes to the asynchronous pair, whatever the sync
  // mode says.
  bool PushNotification(const char* text, uint32_t len) { return m_queue.PushOut(text, len); }

 protected:
  // Set by the first synchronous command; nothing clears it.
  void EnterSyncMode() {
    if (!m_sync_mode.load(std::memory_order_relaxed)) m_sync_mode.store(true);
  }
  // Queues a reply: on the synchronous pair while the sync mode is set, else
  // on the asynchronous one.
  bool PushReply(const char* text, uint32_t len) {
    return (m_sync_mode.load() ? m_sync_queue : m_queue).PushOut(text, len);
  }
  // The oldest reply waiting on the synchronous pair. One caller at a time.
  bool PopSyncReply(char** out) { return m_sync_queue.PopOut(out); }

 private:
  // Tests look at the rings and the mode through this one friend.
  friend struct ServiceTestAccess;

  // Set by a synchronous command on one thread, read by every thread that
  // queues a reply.
  std::atomic<bool> m_sync_mode{false};
  MsgQueue m_queue;
  MsgQueue m_sync_queue;

 protected:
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
