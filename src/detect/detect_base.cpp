#include "detect/detect_base.h"

#include <cstring>

#include "logging/cmpt_trace.h"

DetectBase::DetectBase() {
  OSAD_CondInit(&m_nap_cv);
  m_inited = 1;
  m_freq_time = static_cast<int64_t>(OSAD_PerfFrequency());
  m_start_time = static_cast<int64_t>(OSAD_PerfCounter());
  if (OSAD_InitSocket() != 1) return;
  m_socket = OSAD_Socket(2, 2, 17);
  if (m_socket == -1) {
    CMPT_TRACE(0, "DetectBase::DetectBase", "socket error!");
    return;
  }
  CMPT_TRACE(2, "DetectBase::DetectBase", "DetectBase success m_freq_time=%lld m_start_time=%lld",
             static_cast<long long>(m_freq_time), static_cast<long long>(m_start_time));
}

DetectBase::~DetectBase() {
  m_run_flag.store(0);
  wake_naps();
  OSAD_SleepMs(1);
  // The derived destructors have joined their threads already.
  close_socket();
  OSAD_DInitSocket();
  m_inited = 0;
  m_send_thread = 0;
  m_recv_thread = 0;
  OSAD_CondDestroy(&m_nap_cv);
  OSAD_MutexDestroy(&m_nap_lock);
  OSAD_MutexDestroy(&m_ctl_lock);
}

uint32_t DetectBase::get_runtime_win() const {
  uint32_t us;
  return get_runtime_win(&us);
}

uint32_t DetectBase::get_runtime_win(uint32_t* us) const {
  int64_t now = static_cast<int64_t>(OSAD_PerfCounter());
  if (m_freq_time == 0) {
    CMPT_TRACE(0, "DetectBase::get_runtime_win", "uninit: m_freq_time is null");
    *us = 0xFFFFFFFFu;
    return 0xFFFFFFFFu;
  }
  // The counter's ticks are split into whole seconds and the rest so that the
  // product cannot overflow however long the process runs.
  int64_t ticks = now - m_start_time;
  int64_t whole = ticks / m_freq_time;
  int64_t rest = ticks % m_freq_time;
  int64_t ms = whole * 1000 + rest * 1000 / m_freq_time;
  *us = static_cast<uint32_t>(static_cast<uint64_t>(whole * 1000000 + rest * 1000000 / m_freq_time));
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

uint16_t DetectBase::bound_port() {
  OsadLockGuard guard(&m_ctl_lock);
  return m_socket_bound ? OSAD_GetSockPort(m_socket) : 0;
}

void DetectBase::nap(uint32_t ms) {
  if (ms == 0) return;
  uint64_t deadline = OSAD_DeadlineAfterMs(ms);
  OsadLockGuard guard(&m_nap_lock);
  while (m_run_flag.load() != 0) {
    if (OSAD_CondWaitUntil(&m_nap_cv, &m_nap_lock, deadline) != 0) break;
  }
}

void DetectBase::wake_naps() {
  // Taking the lock orders this wake-up after a nap's test of the flag.
  { OsadLockGuard guard(&m_nap_lock); }
  OSAD_CondBroadcast(&m_nap_cv);
}

void DetectBase::reap_threads() {
  if (m_recv_joinable) {
    OSAD_PthreadJoin(m_recv_thread);
    m_recv_joinable = false;
  }
  if (m_send_joinable) {
    OSAD_PthreadJoin(m_send_thread);
    m_send_joinable = false;
  }
}

bool DetectBase::ensure_socket(int family) {
  if (m_socket != -1) return true;
  if (family != AF_INET6) {
    m_socket = OSAD_Socket(family, 2, 17);
    return m_socket != -1;
  }
  // An IPv6 socket that also reaches IPv4-mapped addresses
  // ("::ffff:127.0.0.1"), which Windows' IPv6-only default would refuse.
  m_socket = OSAD_SocketDual();
  if (m_socket != -1 && OSAD_SockFamily(m_socket) != AF_INET6) close_socket();
  return m_socket != -1;
}

bool DetectBase::apply_dscp(int32_t dscp, const char* function) {
  if (dscp == DETECT_NO_DSCP) return true;
  if (OSAD_SetDscp(m_socket, dscp) == 0) return true;
  CMPT_TRACE(0, function, "dscp %d cannot be set on this system", static_cast<int>(dscp));
  return false;
}

void DetectBase::close_socket() {
  if (m_socket != -1) OSAD_CloseSocket(m_socket);
  m_socket = -1;
  m_socket_bound = false;
}

#if defined(VEX_TEST_SEAMS)
void DetectBase::test_sleep_time(uint32_t period_us, uint32_t seconds) {
  if (period_us == 0) return;
  uint32_t n = static_cast<uint32_t>(static_cast<uint64_t>(seconds) * 1000000u / period_us);
  int sock;
  {
    OsadLockGuard guard(&m_ctl_lock);
    sock = m_socket;
  }
  uint32_t t0 = get_runtime_win();
  for (uint32_t i = 0; i < n; ++i) OSAD_SelectExcept(sock, period_us);
  CMPT_TRACE(2, "DetectBase::test_sleep_time", "test_sleep_time ms_time=%d time=%d", static_cast<int>(period_us),
             static_cast<int>(time_diff(t0, get_runtime_win())));
  t0 = get_runtime_win();
  for (uint32_t i = 0; i < n; ++i) OSAD_SleepMs(period_us / 1000);
  CMPT_TRACE(2, "DetectBase::test_sleep_time", "Sleep ms_time=%d time=%d", static_cast<int>(period_us),
             static_cast<int>(time_diff(t0, get_runtime_win())));
}
#endif

sockaddr_in6 detect_ipv6_addr(const uint8_t* addr, uint32_t scope_id, uint32_t port) {
  sockaddr_in6 a;
  std::memset(&a, 0, sizeof(a));
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (addr != nullptr) std::memcpy(&a.sin6_addr, addr, 16);
  a.sin6_scope_id = scope_id;
  return a;
}

sockaddr_in detect_ipv4_addr(uint32_t addr, uint32_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = addr;
  return a;
}
