#include <cstring>
#include "detect/detect_base.h"

#include <chrono>

#if defined(_WIN32)
#include "platform/osad_inet.h"
#include "platform/osad_precise_sleep.h"
#else
#include <sys/select.h>
#endif

#include "logging/cmpt_trace.h"

DetectBase::DetectBase() {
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
}

uint32_t DetectBase::get_runtime_win() {
  int64_t now = static_cast<int64_t>(OSAD_PerfCounter());
  if (m_freq_time == 0) {
    CMPT_TRACE(0, "DetectBase::get_runtime_win", "uninit: m_freq_time is null");
    return 0xFFFFFFFFu;
  }
  // The counter's ticks are split into whole seconds and the rest so that the
  // product cannot overflow however long the process runs.
  int64_t ticks = now - m_start_time;
  int64_t unit = 1000 * static_cast<int64_t>(m_time_scale);
  int64_t ms = (ticks / m_freq_time) * unit + (ticks % m_freq_time) * unit / m_freq_time;
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

void DetectBase::nap(uint32_t ms) {
  if (ms == 0) return;
  auto length = std::chrono::microseconds(static_cast<int64_t>(ms) * 1000 / m_time_scale);
#if defined(_WIN32)
  // winpthreads ends a timed wait on the next whole millisecond after
  // rounding the timeout up, so a 1 ms nap lasts over 2 ms and every paced
  // second stretches. Short naps sleep instead; a stop still ends them
  // within those few milliseconds.
  if (length <= std::chrono::microseconds(4000)) {
    if (m_run_flag.load() != 0) OSAD_PreciseSleepUs(static_cast<uint32_t>(length.count()));
    return;
  }
#endif
  std::unique_lock<std::mutex> lock(m_nap_lock);
  m_nap_cv.wait_for(lock, length, [this] { return m_run_flag.load() == 0; });
}

void DetectBase::wake_naps() {
  // Taking the lock orders this wake-up after a nap's test of the flag.
  { std::lock_guard<std::mutex> lock(m_nap_lock); }
  m_nap_cv.notify_all();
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

bool DetectBase::ensure_socket() {
  if (m_socket == -1) m_socket = OSAD_Socket(2, 2, 17);
  return m_socket != -1;
}

void DetectBase::close_socket() {
  if (m_socket != -1) OSAD_CloseSocket(m_socket);
  m_socket = -1;
  m_socket_bound = false;
}

void DetectBase::test_sleep_time(uint32_t period_us, uint32_t seconds) {
  if (period_us == 0) return;
  uint32_t n = static_cast<uint32_t>(static_cast<uint64_t>(seconds) * 1000000u / period_us);
  uint32_t t0 = get_runtime_win();
  for (uint32_t i = 0; i < n; ++i) {
    fd_set except;
    FD_ZERO(&except);
    int nfds = 0;
    if (m_socket >= 0 && m_socket < FD_SETSIZE) {
      FD_SET(m_socket, &except);
      nfds = m_socket + 1;
    }
    struct timeval tv;
    tv.tv_sec = period_us / 1000000;
    tv.tv_usec = period_us % 1000000;
    select(nfds, nullptr, nullptr, &except, &tv);
  }
  CMPT_TRACE(2, "DetectBase::test_sleep_time", "test_sleep_time ms_time=%d time=%d", static_cast<int>(period_us),
             static_cast<int>(time_diff(t0, get_runtime_win())));
  t0 = get_runtime_win();
  for (uint32_t i = 0; i < n; ++i) OSAD_SleepMs(period_us / 1000);
  CMPT_TRACE(2, "DetectBase::test_sleep_time", "Sleep ms_time=%d time=%d", static_cast<int>(period_us),
             static_cast<int>(time_diff(t0, get_runtime_win())));
}

sockaddr_in detect_ipv4_addr(uint32_t addr, uint32_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = addr;
  return a;
}
