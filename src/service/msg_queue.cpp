#include "service/msg_queue.h"

#include <cstdlib>
#include <new>

#include "platform/osad_lock.h"

MsgRing::MsgRing() {
  for (auto& s : m_slots) s.store(nullptr, std::memory_order_relaxed);
}

MsgRing::~MsgRing() { Clear(); }

char* MsgTextCopy(const char* bytes, uint32_t len) {
  if (bytes == nullptr || len == 0 || len == 0xFFFFFFFFu) return nullptr;
  char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
  if (copy == nullptr) return nullptr;
  vex_memcpy_s(copy, static_cast<size_t>(len) + 1, bytes, len);
  copy[len] = '\0';
  return copy;
}

bool MsgRing::Push(const char* bytes, uint32_t len) {
  if (bytes == nullptr || len == 0 || len == 0xFFFFFFFFu) return false;
  // Cheap early refusal before allocating; the reservation below re-checks.
  uint32_t w = m_write.load(std::memory_order_relaxed);
  if (w - m_read.load(std::memory_order_acquire) >= m_capacity) return false;

  char* copy = MsgTextCopy(bytes, len);
  if (copy == nullptr) return false;

  // Reserve slot w by moving the write counter past it. A slot whose index is
  // within capacity of the read counter was emptied by the reader before it
  // advanced, so the reserved slot is null.
  for (;;) {
    if (w - m_read.load(std::memory_order_acquire) >= m_capacity) {
      std::free(copy);
      return false;
    }
    if (m_write.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) break;
  }
  m_slots[w & (m_capacity - 1)].store(copy, std::memory_order_release);
  return true;
}

bool MsgRing::Pop(char** out) {
  if (out == nullptr) return false;
  uint32_t r = m_read.load(std::memory_order_relaxed);
  if (r == m_write.load(std::memory_order_acquire)) return false;
  std::atomic<char*>& slot = m_slots[r & (m_capacity - 1)];
  char* text = slot.load(std::memory_order_acquire);
  // Reserved by a push that has not published its text yet: the text is
  // there on a later pop, still in order.
  if (text == nullptr) return false;
  slot.store(nullptr, std::memory_order_relaxed);
  m_read.store(r + 1, std::memory_order_release);
  *out = text;
  return true;
}

void MsgRing::Clear() {
  for (auto& s : m_slots) std::free(s.exchange(nullptr, std::memory_order_acq_rel));
  m_read.store(m_write.load(std::memory_order_acquire), std::memory_order_release);
}

uint32_t MsgRing::Count() const {
  return m_write.load(std::memory_order_acquire) - m_read.load(std::memory_order_acquire);
}

#if defined(VEX_TEST_SEAMS)
void MsgRing::SetCountersForTest(uint32_t value) {
  Clear();
  m_write.store(value);
  m_read.store(value);
}
#endif

MsgQueue::MsgQueue() {
  m_mutex = new (std::nothrow) OSAD_Mutex;
  if (m_mutex != nullptr && OSAD_MutexInitRecursive(m_mutex, 0) != 0) {
    delete m_mutex;
    m_mutex = nullptr;
  }
}

MsgQueue::~MsgQueue() {
  if (m_mutex != nullptr) {
    OSAD_MutexDestroy(m_mutex);
    delete m_mutex;
    m_mutex = nullptr;
  }
  m_out.Clear();
  m_in.Clear();
}

bool MsgQueue::PushOut(const char* bytes, uint32_t len) {
  if (m_mutex == nullptr) return m_out.Push(bytes, len);
  OsadLockGuard lock(m_mutex);
  return m_out.Push(bytes, len);
}
