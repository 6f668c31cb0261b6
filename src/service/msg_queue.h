// Fixed rings of 1024 texts through which every command, reply and
// notification passes.
#ifndef VEX_SERVICE_MSG_QUEUE_H_
#define VEX_SERVICE_MSG_QUEUE_H_

#include <atomic>
#include <cstdint>

#include "platform/osad.h"
#include "service/service_locks.h"

constexpr uint32_t MSG_RING_SLOTS = 1024;

// A queued text: `len` bytes and a NUL in a new heap block that its taker
// releases with free. Null for a null pointer, a length of 0 or 0xFFFFFFFF,
// or no memory.
char* MsgTextCopy(const char* bytes, uint32_t len);

// A ring of heap texts. Pushes may come from several threads at once: a push
// reserves its slot with a compare-and-swap on the write counter and then
// publishes the text, and the reader treats a reserved slot whose text is not
// published yet as not there. One thread pops at a time. The counters only
// grow and wrap modulo 2^32; write - read is the number of queued texts.
class MsgRing {
 public:
  MsgRing();
  ~MsgRing();
  MsgRing(const MsgRing&) = delete;
  MsgRing& operator=(const MsgRing&) = delete;

  // Copies `len` bytes and a NUL into a new block and queues it. False for a
  // null pointer, a length of 0 or 0xFFFFFFFF, or a full ring.
  bool Push(const char* bytes, uint32_t len);
  // Hands the oldest text to *out (the caller frees it). False, with *out
  // untouched, for a null out place or an empty ring.
  bool Pop(char** out);
  // Releases every queued text.
  void Clear();

  uint32_t Count() const;
  uint32_t capacity() const { return m_capacity; }
  // Test seam (test builds only): both counters jump to `value` (only on an empty ring).
  void SetCountersForTest(uint32_t value);

 private:
  std::atomic<char*> m_slots[MSG_RING_SLOTS];
  std::atomic<uint32_t> m_write{0};
  std::atomic<uint32_t> m_read{0};
  const uint32_t m_capacity = MSG_RING_SLOTS;
};

// An inbound ring, an outbound ring and the recursive mutex that serialises
// outbound pushes.
class MsgQueue {
 public:
  MsgQueue();
  ~MsgQueue();
  MsgQueue(const MsgQueue&) = delete;
  MsgQueue& operator=(const MsgQueue&) = delete;

  bool PushIn(const char* bytes, uint32_t len) { return m_in.Push(bytes, len); }
  bool PushOut(const char* bytes, uint32_t len);
  bool PopIn(char** out) { return m_in.Pop(out); }
  bool PopOut(char** out) { return m_out.Pop(out); }

  MsgRing& in() { return m_in; }
  MsgRing& out() { return m_out; }
  bool has_mutex() const { return m_mutex != nullptr; }

 private:
  MsgRing m_in;
  MsgRing m_out;
  // Null when it could not be created; the pushes stay correct without it
  // because the ring's push is itself safe for several threads.
  OSAD_Mutex* m_mutex VEX_ACQUIRED_AFTER(g_notify_lock) = nullptr;
};

#endif  // VEX_SERVICE_MSG_QUEUE_H_
