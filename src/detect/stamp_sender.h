// A STAMP session-sender: measures against any STAMP session-reflector (a
// router's, or ours) at the byte rate and length of a detection level, in
// cycles of 10 seconds, one result per cycle.
//
// Each reply gives the round trip without the reflector's own time
// ((T4 - T1) - (T3 - T2), RFC 8762's four timestamps). A stateful reflector
// numbers its replies itself, so the gap between its numbers and ours
// tells loss on the way out from loss on the way back; a stateless one
// copies our numbers, and only the round trip's loss is known. The two are
// told apart by the numbers alone, once the way out loses a packet:
// until then the result says that no stateful reflector was seen. One-way
// delays are given only when both clocks say they are synchronised to UTC
// (the S bit of both error estimates), with the error the two estimates add
// up to.
#ifndef VEX_DETECT_STAMP_SENDER_H_
#define VEX_DETECT_STAMP_SENDER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "detect/detect_base.h"
#include "detect/detect_result.h"
#include "detect/stamp_pkt.h"
#include "platform/osad_hmac.h"

// One cycle's figures.
struct StampResult {
  uint32_t index = 0;     // 1 for the first cycle of a run
  uint32_t sent = 0;      // test packets of the cycle
  uint32_t received = 0;  // their replies
  uint32_t rt_lost = 0;   // sent - received
  // Round trip without the reflector's time, us, over the replies.
  uint32_t rtt_min_us = 0, rtt_mean_us = 0, rtt_median_us = 0, rtt_p95_us = 0, rtt_max_us = 0;
  // Mean change of the round trip between consecutive replies, us.
  uint32_t rtt_jitter_us = 0;
  // A stateful reflector was seen in this run (its numbers differed from
  // ours); only then are the two directions' losses known.
  bool stateful = false;
  bool directions_known = false;
  uint32_t lost_out = 0;   // probes the reflector never got
  uint32_t lost_back = 0;  // replies lost on the way back
  uint32_t lost_unplaced = 0;  // lost before the first or after the last reply
  // One-way delays, only when both clocks are synchronised.
  bool one_way = false;
  int64_t out_mean_us = 0;
  int64_t back_mean_us = 0;
  uint64_t one_way_error_us = 0;
  // Replies refused in this cycle: too short, or a wrong HMAC.
  uint32_t refused = 0;
  // The reflector's TTL of our packets as it saw them (the last reply's).
  uint32_t ttl = 0;
  // The same cycle as the per-result record of our own protocol
  // (detect_result.h), so that a host shows, stores, plots and rates both
  // alike: delays are half the round trip above, loss is placed by
  // direction only where the reflector's numbers tell it (lost_unknown
  // otherwise), jitter_out_ms compares our send gaps with the reflector's
  // receive gaps.
  DetectResult record;
};

typedef void (*StampResultCallback)(void* context, const StampResult& result);

class StampSender : public DetectBase {
 public:
  StampSender();
  ~StampSender();

  // Starts a run towards `ip` (IPv4 text or IPv6 literal) port `port` from
  // local port `client_port` (0: any): `level` 0 to 5 and `pkt_len` bytes
  // (at least the format's 44, or 112 with a key) set the rate as for our
  // probes (at most 6,553 a second: level 6 takes 161 bytes or more); `cycles` 10-second cycles (0: until stopped). A non-empty key
  // sends the authenticated format. A detection result code.
  int32_t start(const char* ip, uint32_t port, uint32_t client_port, uint8_t level, uint32_t pkt_len,
                uint32_t cycles, const std::string& key, StampResultCallback callback, void* context)
      VEX_EXCLUDES(m_ctl_lock);
  // The normal run's five levels in turn, one 10-second cycle each, with
  // 1200-byte packets at the normal run's rates (command 13's "stamp").
  int32_t start_levels(const char* ip, uint32_t port, uint32_t client_port, const std::string& key,
                       StampResultCallback callback, void* context) VEX_EXCLUDES(m_ctl_lock);
  void stop() VEX_EXCLUDES(m_ctl_lock);
  // Evaluates, then ends by itself after the last cycle.
  bool finished() const { return m_finished.load(); }
  // Replies taken since the start. Any thread.
  uint32_t replies() const { return m_replies.load(std::memory_order_relaxed); }

  void send_thread();
  void recv_thread();

  // One reply, as the receive thread takes it; public for the fuzz target.
  void take_reply(const uint8_t* pkt, size_t len, uint64_t arrival_us);
  // The figures of the probes [first, first + count).
  StampResult evaluate(uint32_t first, uint32_t count);

  static constexpr uint32_t kSlots = 1u << 17;

 private:
  struct Slot {
    std::atomic<uint32_t> seq;  // the probe's number + 1 once sent; 0: never
    std::atomic<uint64_t> tx_us;
    std::atomic<uint64_t> rx_us;  // 0 until its reply came
    std::atomic<uint32_t> refl_seq;
    std::atomic<uint64_t> refl_rx_ntp;
    std::atomic<uint64_t> refl_tx_ntp;
    std::atomic<uint32_t> refl_ee;
    std::atomic<uint32_t> ttl;
  };
  int32_t start_run(const char* ip, uint32_t port, uint32_t client_port, uint8_t level, uint32_t pkt_len,
                    uint32_t cycles, const std::string& key, StampResultCallback callback, void* context, bool levels)
      VEX_EXCLUDES(m_ctl_lock);
  void build_probe(uint32_t seq, uint64_t tx_us, uint8_t* out);
  // The level index and rate of cycle `cycle` of the run.
  uint8_t cycle_level(uint32_t cycle) const;
  uint32_t cycle_pps(uint32_t cycle) const;
  // What each probe of a cycle became, for the record (stamp_record.cpp).
  enum Fate : uint8_t { kNotSent, kReplied, kLostOut, kLostBack, kLostUnknown };
  void classify(uint32_t first, uint32_t count, bool stateful);
  void fill_record(uint32_t first, uint32_t count, StampResult& out);

  std::unique_ptr<Slot[]> m_slots;
  std::unique_ptr<uint32_t[]> m_scratch;
  std::unique_ptr<uint32_t[]> m_scratch2;
  std::unique_ptr<uint8_t[]> m_fate;
  uint8_t m_level = 0;
  Stamp::Clock m_clock;
  OsadHmacSha256 m_mac_send;
  OsadHmacSha256 m_mac_recv;
  bool m_auth = false;
  uint32_t m_len = Stamp::kUnauthLen;
  uint32_t m_pps = 1;
  uint32_t m_cycles = 0;
  bool m_levels = false;
  // The level index and rate of the cycle being evaluated (send thread).
  uint8_t m_eval_level = 0;
  uint32_t m_eval_pps = 1;
  uint16_t m_own_ee = 0;
  StampResultCallback m_callback = nullptr;
  void* m_context = nullptr;
  std::atomic<bool> m_stateful{false};
  std::atomic<uint32_t> m_refused{0};
  std::atomic<uint32_t> m_replies{0};
  std::atomic<bool> m_finished{false};
  uint32_t m_results = 0;
};

#endif  // VEX_DETECT_STAMP_SENDER_H_
