// The STAMP session-reflector beside the echo server: answers STAMP test
// packets on a port of its own, stateful per sender (each sender's replies
// carry the reflector's own sequence, so the sender can tell loss on the
// way out from loss on the way back), admitted by the same rules as our
// probes (allow list, client places, per-sender and total caps).
#ifndef VEX_DETECT_STAMP_REFLECTOR_H_
#define VEX_DETECT_STAMP_REFLECTOR_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "detect/detect_base.h"
#include "detect/detect_peer_table.h"
#include "detect/detect_server.h"
#include "detect/stamp_pkt.h"
#include "platform/osad_hmac.h"

// What the reflector did since its start.
struct StampReflectorCounts {
  uint64_t reflected = 0;
  uint64_t short_packets = 0;  // shorter than the format: no reply
  uint64_t bad_hmac = 0;       // authenticated mode, wrong HMAC: no reply
  uint64_t not_allowed = 0;
  uint64_t table_full = 0;
  uint64_t capped = 0;  // over the per-sender or the total cap
  uint32_t sessions = 0;
};

// One datagram as it reached the reflector.
struct StampDatagram {
  const uint8_t* pkt;
  int len;
  DetectPeerKey from;
  int ttl;
};

class StampReflector : public DetectBase {
 public:
  StampReflector();
  ~StampReflector();
  static StampReflector* get_instance();
  // The reflector when one was made, else null (a stop makes none).
  static StampReflector* existing();

  // Binds `port` (both families; 0 lets the system choose) and starts the
  // thread. The admission comes from `options` (allow, max_clients,
  // source_pps, max_pps, dscp); a non-empty `key` makes it answer the
  // authenticated format only, with that key. With `shared`, the running
  // echo server admits its senders (DetectServer::admit_stamp: one table,
  // one set of caps and refusal counts for both protocols); without, the
  // reflector keeps a table of its own by the same rules. A detection
  // result code.
  int32_t start(uint32_t port, const DetectServerOptions& options, const std::string& key,
                DetectServer* shared = nullptr) VEX_EXCLUDES(m_ctl_lock);
  void stop() VEX_EXCLUDES(m_ctl_lock);
  StampReflectorCounts counts() VEX_EXCLUDES(m_table_lock);
  void reflector_thread();

  // Decides about one datagram and builds its reply in `out` (room for
  // Stamp::kMaxLen bytes): the reply's length, 0 for none. The reply's
  // timestamp and HMAC are written by finish(). The reflector thread's
  // (tests call it while no thread runs).
  int handle(const StampDatagram& d, uint64_t rx_ntp, uint8_t* out) VEX_EXCLUDES(m_table_lock);
  void finish(uint8_t* reply, int len);
  // The reflector's clock: NTP time from the counter our probes are timed
  // with, set to the wall clock at the start.
  uint64_t now_ntp() const { return m_clock.now_ntp(); }
  uint16_t error_estimate() const { return m_error_estimate.load(); }
  // The running run answers the authenticated format (it has a key).
  bool authenticated() const { return m_authenticated.load(); }

 private:
  friend struct DetectTestAccess;
  bool admit(const DetectPeerKey& from, uint32_t now, uint32_t* seq) VEX_REQUIRES(m_table_lock);

  OSAD_Mutex m_table_lock VEX_ACQUIRED_AFTER(m_ctl_lock) = OSAD_MUTEX_INITIALIZER;
  // The sessions: one per sender; its `echoed` count is the session's own
  // sequence number, the count of replies sent to it.
  DetectPeerTable m_table VEX_GUARDED_BY(m_table_lock);
  DetectRateBucket m_total VEX_GUARDED_BY(m_table_lock);
  StampReflectorCounts m_counts VEX_GUARDED_BY(m_table_lock);
  // Set by a start before the thread exists, read by it only.
  DetectServer* m_shared = nullptr;
  std::vector<DetectAllowRule> m_allow;
  uint32_t m_source_pps = 0;
  uint32_t m_max_pps = 0;
  OsadHmacSha256 m_mac;
  Stamp::Clock m_clock;
  std::atomic<uint16_t> m_error_estimate{0};
  std::atomic<bool> m_authenticated{false};
  uint32_t m_last_estimate_ms = 0;
};

#endif  // VEX_DETECT_STAMP_REFLECTOR_H_
