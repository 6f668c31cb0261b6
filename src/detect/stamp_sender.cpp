#include "detect/stamp_sender.h"

#include <algorithm>
#include <cstring>

#include "detect/detect_client.h"
#include "logging/cmpt_trace.h"
#include "vex/vex_detect.h"

namespace {

void* SendEntry(void* arg) {
  static_cast<StampSender*>(arg)->send_thread();
  return nullptr;
}
void* RecvEntry(void* arg) {
  static_cast<StampSender*>(arg)->recv_thread();
  return nullptr;
}

// Replies come back within this of the cycle's last probe, or count lost.
constexpr uint64_t kGraceUs = 1000000;
constexpr uint32_t kCycleSeconds = 10;

}  // namespace

StampSender::StampSender()
    : m_slots(new Slot[kSlots]()), m_scratch(new uint32_t[kSlots]()), m_scratch2(new uint32_t[kSlots]()),
      m_fate(new uint8_t[kSlots]()) {
  for (uint32_t i = 0; i < kSlots; ++i) m_slots[i].seq.store(0);
}

StampSender::~StampSender() { stop(); }

int32_t StampSender::start(const char* ip, uint32_t port, uint32_t client_port, uint8_t level, uint32_t pkt_len,
                           uint32_t cycles, const std::string& key, StampResultCallback callback, void* context) {
  return start_run(ip, port, client_port, level, pkt_len, cycles, key, callback, context, false);
}

int32_t StampSender::start_levels(const char* ip, uint32_t port, uint32_t client_port, const std::string& key,
                                  StampResultCallback callback, void* context) {
  return start_run(ip, port, client_port, 0, PKT_MAX_LEN, DETECT_NORMAL_LEVELS, key, callback, context, true);
}

int32_t StampSender::start_run(const char* ip, uint32_t port, uint32_t client_port, uint8_t level, uint32_t pkt_len,
                               uint32_t cycles, const std::string& key, StampResultCallback callback, void* context,
                               bool levels) {
  OsadLockGuard guard(&m_ctl_lock);
  if (m_run_flag.load() != 0) return VEX_DETECT_ALREADY_STARTED;
  const bool auth = !key.empty();
  const uint32_t base = auth ? Stamp::kAuthLen : Stamp::kUnauthLen;
  if (ip == nullptr || level >= DETECT_LEVEL_NUM || pkt_len < base || pkt_len > PKT_MAX_LEN) {
    return VEX_DETECT_INVALID_PARAM;
  }
  // Two cycles of probes must fit the table: the one being sent and the one
  // whose late replies may still come.
  if (detect_pps(level, pkt_len, true) * kCycleSeconds * 2 > kSlots) return VEX_DETECT_INVALID_PARAM;
  reap_threads();
  if (m_socket != -1) close_socket();
  if (auth && !m_mac_send.set_key(reinterpret_cast<const uint8_t*>(key.data()), key.size())) {
    return VEX_DETECT_INVALID_PARAM;
  }
  if (auth) m_mac_recv.set_key(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  m_auth = auth;
  uint8_t a6[16];
  uint32_t scope = 0;
  const bool v6 = OSAD_InetAddr6(ip, a6, &scope) == 0;
  if (!ensure_socket(v6 ? AF_INET6 : AF_INET)) return VEX_DETECT_SOCKET_FAILED;
  OSAD_EnableRecvTtl(m_socket);
  struct sockaddr_in any4 = detect_ipv4_addr(htonl(INADDR_ANY), client_port);
  struct sockaddr_in6 any6 = detect_ipv6_addr(nullptr, 0, client_port);
  const int brc = v6 ? OSAD_Bind(m_socket, reinterpret_cast<const struct sockaddr*>(&any6), sizeof(any6))
                     : OSAD_Bind(m_socket, reinterpret_cast<const struct sockaddr*>(&any4), sizeof(any4));
  if (brc == -1) {
    close_socket();
    return VEX_DETECT_BIND_FAILED;
  }
  m_socket_bound = true;
  struct sockaddr_in to4 = detect_ipv4_addr(v6 ? 0 : OSAD_InetAddr(ip), port);
  struct sockaddr_in6 to6 = detect_ipv6_addr(a6, scope, port);
  const int crc = v6 ? OSAD_Connect(m_socket, reinterpret_cast<const struct sockaddr*>(&to6), sizeof(to6))
                     : OSAD_Connect(m_socket, reinterpret_cast<const struct sockaddr*>(&to4), sizeof(to4));
  if (crc == -1) {
    close_socket();
    return VEX_DETECT_CONNECT_FAILED;
  }
  m_len = pkt_len;
  m_level = level;
  m_levels = levels;
  m_eval_level = level;
  m_pps = detect_pps(level, pkt_len, true);
  m_eval_pps = m_pps;
  m_cycles = cycles;
  m_callback = callback;
  m_context = context;
  m_own_ee = Stamp::own_error_estimate();
  m_stateful.store(false);
  m_refused.store(0);
  m_replies.store(0);
  m_finished.store(false);
  m_results = 0;
  for (uint32_t i = 0; i < kSlots; ++i) m_slots[i].seq.store(0);
  m_clock.start();
  m_run_flag.store(1);
  if (OSAD_PthreadCreate(&m_recv_thread, nullptr, RecvEntry, this) != 0) {
    m_run_flag.store(0);
    close_socket();
    return VEX_DETECT_THREAD_FAILED;
  }
  m_recv_joinable = true;
  if (OSAD_PthreadCreate(&m_send_thread, nullptr, SendEntry, this) != 0) {
    m_run_flag.store(0);
    OSAD_ShutdownSocket(m_socket);
    reap_threads();
    close_socket();
    return VEX_DETECT_THREAD_FAILED;
  }
  m_send_joinable = true;
  CMPT_TRACE(2, "StampSender::start", "stamp sender start port=%u len=%u pps=%u", static_cast<unsigned>(port),
             static_cast<unsigned>(pkt_len), static_cast<unsigned>(m_pps));
  return VEX_DETECT_OK;
}

void StampSender::stop() {
  OsadLockGuard guard(&m_ctl_lock);
  m_run_flag.store(0);
  wake_naps();
  if (m_socket != -1) OSAD_ShutdownSocket(m_socket);
  reap_threads();
  close_socket();
}

void StampSender::build_probe(uint32_t seq, uint64_t tx_us, uint8_t* out) {
  const Stamp::SenderLayout& s = m_auth ? Stamp::kSenderAuth : Stamp::kSenderUnauth;
  std::memset(out, 0, m_len);
  Stamp::put32(out + s.seq, seq);
  Stamp::put64(out + s.ts, m_clock.ntp_at(tx_us));
  Stamp::put16(out + s.ee, m_own_ee);
  // The session-sender identifier stays 0: one session per socket.
  if (m_auth) Stamp::write_hmac(out, m_mac_send);
  // The rest of the length as one Extra Padding TLV (zeros), when a TLV
  // header fits; fewer octets stay plain zero padding.
  const size_t rest = m_len - s.base;
  if (rest >= Stamp::kTlvHeader) {
    out[s.base + 1] = Stamp::kTlvExtraPadding;
    Stamp::put16(out + s.base + 2, static_cast<uint16_t>(rest - Stamp::kTlvHeader));
  }
}

uint8_t StampSender::cycle_level(uint32_t cycle) const {
  return m_levels ? static_cast<uint8_t>(cycle < DETECT_NORMAL_LEVELS ? cycle : DETECT_NORMAL_LEVELS - 1) : m_level;
}

uint32_t StampSender::cycle_pps(uint32_t cycle) const {
  return m_levels ? detect_pps(cycle_level(cycle), m_len, false) : m_pps;
}

void StampSender::send_thread() {
  uint8_t buf[Stamp::kMaxLen];
  const int sock = run_socket();
  const uint64_t start = m_clock.now_us();
  uint64_t seq = 0;
  // The cycle being sent, its first probe and rate; and the cycles handed
  // to the callback, with the first probe of the next to evaluate.
  uint32_t cycle = 0;
  uint64_t base = 0;
  uint32_t pps = cycle_pps(0);
  uint32_t evaluated = 0;
  uint64_t eval_base = 0;
  const uint32_t cycles = m_cycles;
  while (m_run_flag.load() != 0) {
    const uint64_t now = m_clock.now_us();
    // A cycle is evaluated once its last reply had time to come back.
    if (evaluated < cycle && now >= start + (evaluated + 1ull) * kCycleSeconds * 1000000u + kGraceUs) {
      const uint32_t count = cycle_pps(evaluated) * kCycleSeconds;
      m_eval_level = cycle_level(evaluated);
      m_eval_pps = cycle_pps(evaluated);
      StampResult r = evaluate(static_cast<uint32_t>(eval_base), count);
      eval_base += count;
      ++evaluated;
      if (m_callback != nullptr) m_callback(m_context, r);
      continue;
    }
    if (cycles != 0 && cycle >= cycles) {
      if (evaluated >= cycle) break;
      nap(10);
      continue;
    }
    if (seq - base >= static_cast<uint64_t>(pps) * kCycleSeconds) {
      base = seq;
      ++cycle;
      pps = cycle_pps(cycle);
      continue;
    }
    const uint64_t due = start + cycle * kCycleSeconds * 1000000ull + (seq - base) * 1000000u / pps;
    // Sent up to 1 ms early, so that fast levels go out in small bursts
    // between 1 ms naps, as our probes do.
    if (due > now + 1000) {
      nap(static_cast<uint32_t>((due - now) / 1000));
      continue;
    }
    const uint32_t s32 = static_cast<uint32_t>(seq);
    Slot& slot = m_slots[s32 & (kSlots - 1)];
    const uint64_t tx = m_clock.now_us();
    slot.rx_us.store(0, std::memory_order_relaxed);
    slot.tx_us.store(tx, std::memory_order_relaxed);
    slot.seq.store(s32 + 1, std::memory_order_release);
    build_probe(s32, tx, buf);
    OSAD_Send(sock, buf, static_cast<int>(m_len), 0);
    ++seq;
  }
  if (m_run_flag.load() == 0) return;
  // The run ended by itself: the receive thread is woken and leaves; the
  // next start or stop joins both threads and closes the socket.
  m_finished.store(true);
  m_run_flag.store(0);
  OSAD_ShutdownSocket(sock);
}

void StampSender::recv_thread() {
  uint8_t buf[Stamp::kMaxLen];
  const int sock = run_socket();
  while (m_run_flag.load() != 0) {
    int ttl = -1;
    const int n = OSAD_RecvfromTtl(sock, buf, static_cast<int>(sizeof(buf)), nullptr, nullptr, &ttl);
    if (n <= 0) continue;
    take_reply(buf, static_cast<size_t>(n), m_clock.now_us());
  }
}

void StampSender::take_reply(const uint8_t* pkt, size_t len, uint64_t arrival_us) {
  const Stamp::ReflectorLayout& r = m_auth ? Stamp::kReflectorAuth : Stamp::kReflectorUnauth;
  if (len < r.base || (m_auth && !Stamp::hmac_ok(pkt, m_mac_recv))) {
    m_refused.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint32_t s_seq = Stamp::get32(pkt + r.s_seq);
  Slot& slot = m_slots[s_seq & (kSlots - 1)];
  // A reply must name a probe of ours by number and by its send time.
  if (slot.seq.load(std::memory_order_acquire) != s_seq + 1 ||
      Stamp::get64(pkt + r.s_ts) != m_clock.ntp_at(slot.tx_us.load(std::memory_order_relaxed))) {
    m_refused.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (slot.rx_us.load(std::memory_order_relaxed) != 0) return;  // a duplicate: the first counts
  slot.refl_seq.store(Stamp::get32(pkt + r.seq), std::memory_order_relaxed);
  slot.refl_rx_ntp.store(Stamp::get64(pkt + r.rx_ts), std::memory_order_relaxed);
  slot.refl_tx_ntp.store(Stamp::get64(pkt + r.ts), std::memory_order_relaxed);
  slot.refl_ee.store(Stamp::get16(pkt + r.ee), std::memory_order_relaxed);
  slot.ttl.store(pkt[r.ttl], std::memory_order_relaxed);
  slot.rx_us.store(arrival_us == 0 ? 1 : arrival_us, std::memory_order_release);
  m_replies.fetch_add(1, std::memory_order_relaxed);
}

StampResult StampSender::evaluate(uint32_t first, uint32_t count) {
  StampResult out;
  out.index = ++m_results;
  uint64_t rtt_sum = 0, jitter_sum = 0;
  uint32_t jitter_n = 0, prev_rtt = 0;
  bool have_prev = false;
  bool all_synced = Stamp::error_synced(m_own_ee);
  int64_t out_sum = 0, back_sum = 0;
  uint64_t refl_err = 0;
  uint32_t first_s = 0, first_r = 0, last_s = 0, last_r = 0;
  for (uint32_t i = first; i < first + count; ++i) {
    Slot& slot = m_slots[i & (kSlots - 1)];
    if (slot.seq.load(std::memory_order_acquire) != i + 1) continue;
    ++out.sent;
    const uint64_t rx = slot.rx_us.load(std::memory_order_acquire);
    if (rx == 0) {
      have_prev = false;
      continue;
    }
    const uint64_t tx = slot.tx_us.load(std::memory_order_relaxed);
    const uint64_t r_rx = slot.refl_rx_ntp.load(std::memory_order_relaxed);
    const uint64_t r_tx = slot.refl_tx_ntp.load(std::memory_order_relaxed);
    const uint32_t r_seq = slot.refl_seq.load(std::memory_order_relaxed);
    const uint16_t r_ee = static_cast<uint16_t>(slot.refl_ee.load(std::memory_order_relaxed));
    // The reflector's time between taking the probe and answering, on its
    // own clock: taken off the round trip, whatever that clock's offset.
    int64_t residence = Stamp::ntp_diff_us(r_rx, r_tx);
    const int64_t whole = static_cast<int64_t>(rx - tx);
    if (residence < 0 || residence > whole) residence = 0;
    const uint32_t rtt = static_cast<uint32_t>(whole - residence);
    m_scratch[out.received] = rtt;
    if (out.received == 0) {
      first_s = i;
      first_r = r_seq;
    }
    last_s = i;
    last_r = r_seq;
    ++out.received;
    rtt_sum += rtt;
    if (have_prev) {
      jitter_sum += rtt > prev_rtt ? rtt - prev_rtt : prev_rtt - rtt;
      ++jitter_n;
    }
    prev_rtt = rtt;
    have_prev = true;
    if (r_seq != i) m_stateful.store(true);
    all_synced = all_synced && Stamp::error_synced(r_ee);
    refl_err = std::max(refl_err, Stamp::error_us(r_ee));
    out_sum += Stamp::ntp_diff_us(m_clock.ntp_at(tx), r_rx);
    back_sum += Stamp::ntp_diff_us(r_tx, m_clock.ntp_at(rx));
    out.ttl = slot.ttl.load(std::memory_order_relaxed);
  }
  out.rt_lost = out.sent - out.received;
  out.refused = m_refused.exchange(0);
  out.stateful = m_stateful.load();
  if (out.received > 0) {
    uint32_t* v = m_scratch.get();
    const uint32_t n = out.received;
    out.rtt_mean_us = static_cast<uint32_t>(rtt_sum / n);
    out.rtt_jitter_us = jitter_n > 0 ? static_cast<uint32_t>(jitter_sum / jitter_n) : 0;
    out.rtt_min_us = *std::min_element(v, v + n);
    out.rtt_max_us = *std::max_element(v, v + n);
    std::nth_element(v, v + n / 2, v + n);
    out.rtt_median_us = v[n / 2];
    const uint32_t rank = (n * 95 + 99) / 100;
    std::nth_element(v, v + (rank - 1), v + n);
    out.rtt_p95_us = v[rank - 1];
    if (out.stateful) {
      // Between the first and the last reply the reflector took
      // (last_r - first_r + 1) of our (last_s - first_s + 1) probes.
      const uint32_t ours = last_s - first_s + 1;
      const uint32_t theirs = last_r - first_r + 1;
      if (theirs <= ours && theirs >= (last_s == first_s ? 1u : 0u) && out.received <= theirs) {
        out.directions_known = true;
        out.lost_out = ours - theirs;
        out.lost_back = theirs - out.received;
        out.lost_unplaced = out.rt_lost - out.lost_out - out.lost_back;
      }
    }
    if (all_synced) {
      out.one_way = true;
      out.out_mean_us = out_sum / n;
      out.back_mean_us = back_sum / n;
      out.one_way_error_us = Stamp::error_us(m_own_ee) + refl_err;
    }
  }
  fill_record(first, count, out);
  return out;
}
