// What the detection client and server share: the millisecond clock, the UDP
// socket, the run flag and the thread handles.
#ifndef VEX_DETECT_DETECT_BASE_H_
#define VEX_DETECT_DETECT_BASE_H_

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/osad.h"
#include "platform/osad_inet.h"
#include "platform/osad_lock.h"

// An IPv4 address record: `addr` in network byte order, the port cut to its
// low 16 bits as the socket calls take it.
sockaddr_in detect_ipv4_addr(uint32_t addr, uint32_t port);
// The same for IPv6: `addr` null for the any address.
sockaddr_in6 detect_ipv6_addr(const uint8_t* addr, uint32_t scope_id, uint32_t port);

// The DSCP classes a start may mark its datagrams with; DETECT_NO_DSCP
// leaves them in the system's default class.
constexpr int32_t DETECT_NO_DSCP = -1;
constexpr int32_t DETECT_MAX_DSCP = 63;
inline bool detect_dscp_is_valid(int32_t dscp) { return dscp == DETECT_NO_DSCP || (dscp >= 0 && dscp <= DETECT_MAX_DSCP); }

// The receive buffers of a detection thread: one batch of up to N
// datagrams, each in a buffer of its own that is reused from batch to
// batch. A client's burst of the fastest level is six probes, and a loaded
// thread may find a few bursts waiting: its batch is DetectRecvBatch. A
// server thread takes what many clients sent at once: DetectServerBatch.
template <int N>
struct DetectRecvBatchOf {
  static constexpr int kCount = N;
  static constexpr int kBufLen = 2048;
  uint8_t buf[kCount][kBufLen];
  OSAD_Datagram dgram[kCount];
  // Room for a sender of either family.
  sockaddr_storage peer[kCount];

  DetectRecvBatchOf() {
    std::memset(buf, 0, sizeof(buf));
    std::memset(peer, 0, sizeof(peer));
  }
  // Readies every entry for the next receive, with room for the sender's
  // address when `with_peer` is set.
  void arm(bool with_peer) {
    for (int i = 0; i < kCount; ++i) {
      if (with_peer) std::memset(&peer[i], 0, sizeof(peer[i]));
      dgram[i] = OSAD_Datagram{buf[i], kBufLen, 0, with_peer ? reinterpret_cast<struct sockaddr*>(&peer[i]) : nullptr,
                               with_peer ? static_cast<int>(sizeof(peer[i])) : 0};
    }
  }
  // Receives the next batch; the count of datagrams, <= 0 when none came.
  int recv(int sock) { return OSAD_RecvBatch(sock, dgram, kCount); }
};
using DetectRecvBatch = DetectRecvBatchOf<16>;
using DetectServerBatch = DetectRecvBatchOf<64>;

// The one way in for tests, benchmarks and fuzz targets (detect_test_access.h);
// the library itself never uses it.
struct DetectTestAccess;

class DetectBase {
 public:
  DetectBase();
  ~DetectBase();
  DetectBase(const DetectBase&) = delete;
  DetectBase& operator=(const DetectBase&) = delete;

  // Milliseconds since this object was built; wraps after 2^32 ms. Take
  // differences of two readings with time_diff, in unsigned arithmetic.
  // Tests speed it up through the adapter's time scale (osad_fault.h).
  uint32_t get_runtime_win() const;
  // The same, and into *us the same clock in microseconds, from one reading
  // of the counter. The microseconds wrap after 2^32 us (about 71 minutes):
  // only for differences well below that, such as a round trip.
  uint32_t get_runtime_win(uint32_t* us) const;
  static uint32_t time_diff(uint32_t earlier, uint32_t later) { return later - earlier; }

  // A diagnostic of the sleep precision; no run calls it, and only test
  // builds have it.
  void test_sleep_time(uint32_t period_us, uint32_t seconds) VEX_EXCLUDES(m_ctl_lock);

  // The UDP port the socket is bound to; 0 while there is no bound socket.
  uint16_t bound_port() VEX_EXCLUDES(m_ctl_lock);
  // A run is active (its threads loop while this holds).
  bool running() const { return m_run_flag.load() != 0; }

 protected:
  // Sleeps `ms` milliseconds, or less when the run flag is cleared
  // meanwhile, so that a stop never waits for the rest of a paced second.
  void nap(uint32_t ms) VEX_EXCLUDES(m_nap_lock);
  // Wakes every nap once the run flag has been cleared.
  void wake_naps() VEX_EXCLUDES(m_nap_lock);
  // Joins the threads of the previous run (which have left, or are leaving,
  // their loops).
  void reap_threads() VEX_REQUIRES(m_ctl_lock);
  // Creates m_socket when there is none (of `family`, AF_INET or AF_INET6);
  // false when that fails.
  bool ensure_socket(int family = AF_INET) VEX_REQUIRES(m_ctl_lock);
  // Marks what the socket sends with `dscp` unless it is DETECT_NO_DSCP;
  // false (with a level-0 trace under `function`) when the system refuses.
  bool apply_dscp(int32_t dscp, const char* function) VEX_REQUIRES(m_ctl_lock);
  void close_socket() VEX_REQUIRES(m_ctl_lock);
  // The socket of the running run, for its own threads. They cannot take
  // m_ctl_lock (a stop holds it while it joins them), and need not: the
  // socket is replaced only under the lock after the threads that use it
  // have been joined, so it stays the same for as long as they run.
  int run_socket() const VEX_NO_THREAD_SAFETY_ANALYSIS { return m_socket; }

  // Serialises starts and stops of this object, and guards what they own.
  // Statically initialised: a failed initialisation would leave nothing
  // sensible to do in a constructor that cannot fail.
  OSAD_Mutex m_ctl_lock = OSAD_MUTEX_INITIALIZER;
  // Thread ids; valid while the matching *_joinable flag is set.
  OSAD_PthreadId m_send_thread VEX_GUARDED_BY(m_ctl_lock) = 0;
  OSAD_PthreadId m_recv_thread VEX_GUARDED_BY(m_ctl_lock) = 0;
  bool m_send_joinable VEX_GUARDED_BY(m_ctl_lock) = false;
  bool m_recv_joinable VEX_GUARDED_BY(m_ctl_lock) = false;
  // The UDP socket, -1 for none (see run_socket).
  int m_socket VEX_GUARDED_BY(m_ctl_lock) = -1;
  // m_socket has been bound by a start; such a socket is never bound again.
  bool m_socket_bound VEX_GUARDED_BY(m_ctl_lock) = false;
  // 1 from construction on, 0 after destruction; a start on 0 fails.
  int32_t m_inited VEX_GUARDED_BY(m_ctl_lock) = 0;
  std::atomic<int32_t> m_run_flag{0};

 private:
  friend struct DetectTestAccess;

  // The counter at construction and its ticks per second; set once by the
  // constructor.
  int64_t m_start_time = 0;
  int64_t m_freq_time = 0;

  // A nap waits on m_nap_cv under m_nap_lock; the lock only orders the
  // flag test of a nap before the wake-up of a stop.
  OSAD_Mutex m_nap_lock VEX_ACQUIRED_AFTER(m_ctl_lock) = OSAD_MUTEX_INITIALIZER;
  OSAD_Cond m_nap_cv;
};

#endif  // VEX_DETECT_DETECT_BASE_H_
