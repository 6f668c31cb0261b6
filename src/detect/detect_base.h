// What the detection client and server share: the millisecond clock, the UDP
// socket, the run flag and the thread handles.
#ifndef VEX_DETECT_DETECT_BASE_H_
#define VEX_DETECT_DETECT_BASE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#if defined(_WIN32)
#include "platform/osad_inet.h"
#else
#include <netinet/in.h>
#endif

#include "platform/osad.h"

// An IPv4 address record: `addr` in network byte order, the port cut to its
// low 16 bits as the socket calls take it.
sockaddr_in detect_ipv4_addr(uint32_t addr, uint32_t port);

class DetectBase {
 public:
  DetectBase();
  ~DetectBase();
  DetectBase(const DetectBase&) = delete;
  DetectBase& operator=(const DetectBase&) = delete;

  // Milliseconds since this object was built; wraps after 2^32 ms. Take
  // differences of two readings with time_diff, in unsigned arithmetic.
  uint32_t get_runtime_win();
  static uint32_t time_diff(uint32_t earlier, uint32_t later) { return later - earlier; }

  // A diagnostic of the sleep precision; no run calls it.
  void test_sleep_time(uint32_t period_us, uint32_t seconds);

  // Test seam: this object's clock runs `scale` times faster and its waits
  // last 1/scale as long, so a test can play a whole run in a fraction of
  // its real time with every figure in consistent (scaled) milliseconds.
  // Only while no run is active.
  void set_time_scale_for_test(uint32_t scale) { m_time_scale = scale == 0 ? 1 : scale; }

  // Thread ids; valid while the matching *_joinable flag is set. Touched
  // only under m_ctl_lock (or before any thread exists).
  OSAD_PthreadId m_send_thread = 0;
  OSAD_PthreadId m_recv_thread = 0;
  // The UDP socket, -1 for none. Replaced only under m_ctl_lock after the
  // threads that used it were joined, so a thread never sees its descriptor
  // reused.
  int m_socket = -1;
  int32_t m_inited = 0;
  std::atomic<int32_t> m_run_flag{0};
  int64_t m_start_time = 0;
  int64_t m_freq_time = 0;

 protected:
  // Sleeps `ms` (scaled) milliseconds, or less when the run flag is cleared
  // meanwhile, so that a stop never waits for the rest of a paced second.
  void nap(uint32_t ms);
  // Wakes every nap once the run flag has been cleared.
  void wake_naps();
  // Joins the threads of the previous run (which have left, or are leaving,
  // their loops) and closes their socket. Under m_ctl_lock.
  void reap_threads();
  // Creates m_socket when there is none; false when that fails.
  bool ensure_socket();
  void close_socket();

  // m_socket has been bound by a start; such a socket is never bound again.
  bool m_socket_bound = false;
  bool m_send_joinable = false;
  bool m_recv_joinable = false;
  // Serialises starts and stops of this object.
  std::mutex m_ctl_lock;
  uint32_t m_time_scale = 1;

 private:
  std::mutex m_nap_lock;
  std::condition_variable m_nap_cv;
};

#endif  // VEX_DETECT_DETECT_BASE_H_
