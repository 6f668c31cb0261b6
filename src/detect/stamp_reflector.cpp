#include "detect/stamp_reflector.h"

#include <cstring>

#include "logging/cmpt_trace.h"
#include "vex/vex_detect.h"

namespace {

void* ReflectorEntry(void* arg) {
  static_cast<StampReflector*>(arg)->reflector_thread();
  return nullptr;
}

}  // namespace

StampReflector::StampReflector() {
  OsadLockGuard guard(&m_table_lock);
  m_table.reset(1, 60000u, 0);
}

StampReflector::~StampReflector() { stop(); }

namespace {
OSAD_Mutex g_reflector_lock = OSAD_MUTEX_INITIALIZER;
// Made by the first start that asks for it; lives until the process ends.
std::atomic<StampReflector*> g_reflector{nullptr};
}  // namespace

StampReflector* StampReflector::get_instance() {
  OsadLockGuard guard(&g_reflector_lock);
  if (g_reflector.load() == nullptr) g_reflector.store(new StampReflector());
  return g_reflector.load();
}

StampReflector* StampReflector::existing() { return g_reflector.load(); }

int32_t StampReflector::start(uint32_t port, const DetectServerOptions& options, const std::string& key,
                              DetectServer* shared) {
  CMPT_TRACE(2, "StampReflector::start", "stamp reflector start port=%u", static_cast<unsigned>(port & 0xFFFFu));
  OsadLockGuard guard(&m_ctl_lock);
  if (m_run_flag.load() != 0) return VEX_DETECT_ALREADY_STARTED;
  if (options.max_clients == 0 || !detect_dscp_is_valid(options.dscp)) return VEX_DETECT_INVALID_PARAM;
  reap_threads();
  if (m_socket_bound || (m_socket != -1 && OSAD_SockFamily(m_socket) != AF_INET6)) close_socket();
  if (!key.empty() && !m_mac.set_key(reinterpret_cast<const uint8_t*>(key.data()), key.size())) {
    return VEX_DETECT_INVALID_PARAM;
  }
  if (key.empty()) m_mac.set_key(nullptr, 0);
  m_authenticated.store(!key.empty());
  if (m_socket == -1) m_socket = OSAD_SocketDual();
  if (m_socket == -1) {
    CMPT_TRACE(0, "StampReflector::start", "socket error!");
    return VEX_DETECT_SOCKET_FAILED;
  }
  if (!apply_dscp(options.dscp, "StampReflector::start")) {
    close_socket();
    return VEX_DETECT_INVALID_PARAM;
  }
  // The TTL of each test packet goes back in its reply; a system that does
  // not tell it gets 0 there.
  OSAD_EnableRecvTtl(m_socket);
  const uint32_t bound = port & 0xFFFFu;
  struct sockaddr_in6 any6 = detect_ipv6_addr(nullptr, 0, bound);
  struct sockaddr_in any4 = detect_ipv4_addr(htonl(INADDR_ANY), bound);
  const bool v6 = OSAD_SockFamily(m_socket) == AF_INET6;
  const int rc = v6 ? OSAD_Bind(m_socket, reinterpret_cast<const struct sockaddr*>(&any6), sizeof(any6))
                    : OSAD_Bind(m_socket, reinterpret_cast<const struct sockaddr*>(&any4), sizeof(any4));
  if (rc == -1) {
    CMPT_TRACE(0, "StampReflector::start", "stamp bind error port=%u", static_cast<unsigned>(bound));
    close_socket();
    return VEX_DETECT_BIND_FAILED;
  }
  m_socket_bound = true;
  m_shared = shared;
  m_allow = options.allow;
  m_source_pps = options.source_pps;
  m_max_pps = options.max_pps;
  m_clock.start();
  m_error_estimate.store(Stamp::own_error_estimate());
  m_last_estimate_ms = get_runtime_win();
  {
    OsadLockGuard table(&m_table_lock);
    m_table.reset(options.max_clients, options.idle_seconds * 1000u, get_runtime_win() * 2654435761u,
                  kDetectTrialPlaces);
    m_total = DetectRateBucket();
    m_counts = StampReflectorCounts();
  }
  m_run_flag.store(1);
  if (OSAD_PthreadCreate(&m_recv_thread, nullptr, ReflectorEntry, this) != 0) {
    CMPT_TRACE(0, "StampReflector::start", "stamp thread create fail");
    m_run_flag.store(0);
    close_socket();
    return VEX_DETECT_THREAD_FAILED;
  }
  m_recv_joinable = true;
  return VEX_DETECT_OK;
}

void StampReflector::stop() {
  OsadLockGuard guard(&m_ctl_lock);
  if (m_run_flag.load() == 0 && !m_recv_joinable) return;
  CMPT_TRACE(2, "StampReflector::stop", "stamp reflector stop");
  m_run_flag.store(0);
  if (m_socket != -1) OSAD_ShutdownSocket(m_socket);
  reap_threads();
  close_socket();
}

StampReflectorCounts StampReflector::counts() {
  OsadLockGuard guard(&m_table_lock);
  StampReflectorCounts c = m_counts;
  c.sessions = m_table.size();
  return c;
}

bool StampReflector::admit(const DetectPeerKey& from, uint32_t now, uint32_t* seq) {
  if (!m_allow.empty() && !detect_allow_matches(m_allow, from)) {
    ++m_counts.not_allowed;
    return false;
  }
  DetectPeer* peer = nullptr;
  if (m_table.admit(from, now, &peer) != DetectAdmit::kClient || peer == nullptr) {
    ++m_counts.table_full;
    return false;
  }
  if (!peer->bucket.take(now, m_source_pps) || (m_max_pps != 0 && !m_total.take(now, m_max_pps))) {
    ++peer->capped;
    ++m_counts.capped;
    return false;
  }
  *seq = peer->echoed++;
  ++m_counts.reflected;
  return true;
}

int StampReflector::handle(const StampDatagram& d, uint64_t rx_ntp, uint8_t* out) {
  OsadHmacSha256* mac = m_mac.keyed() ? &m_mac : nullptr;
  const size_t len = d.len > 0 ? static_cast<size_t>(d.len) : 0;
  const Stamp::ReflectVerdict v = Stamp::check(d.pkt, len, mac);
  uint32_t now = get_runtime_win();
  if (now == 0) now = 1;
  uint32_t seq = 0;
  if (v == Stamp::ReflectVerdict::kReply && m_shared != nullptr) {
    if (!m_shared->admit_stamp(d.from, now, &seq)) return 0;
    OsadLockGuard guard(&m_table_lock);
    ++m_counts.reflected;
  } else {
    OsadLockGuard guard(&m_table_lock);
    if (v == Stamp::ReflectVerdict::kShort) ++m_counts.short_packets;
    if (v == Stamp::ReflectVerdict::kBadHmac) ++m_counts.bad_hmac;
    if (v != Stamp::ReflectVerdict::kReply || !admit(d.from, now, &seq)) return 0;
    m_table.evict_idle(now);
  }
  const Stamp::ReflectIn in = {d.pkt, len, rx_ntp, d.ttl, seq, m_error_estimate.load()};
  Stamp::build_reply(in, mac != nullptr, out);
  CMPT_TRACE(3, "StampReflector::handle", "stamp reflect seq=%u len=%d", static_cast<unsigned>(seq), d.len);
  return d.len;
}

void StampReflector::finish(uint8_t* reply, int len) {
  Stamp::finish_reply(reply, static_cast<size_t>(len), now_ntp(), m_mac.keyed() ? &m_mac : nullptr);
}

void StampReflector::reflector_thread() {
  CMPT_TRACE(2, "StampReflector::reflector_thread", "stamp reflector thread start");
  uint8_t in[Stamp::kMaxLen];
  uint8_t out[Stamp::kMaxLen];
  const int sock = run_socket();
  while (m_run_flag.load() != 0) {
    sockaddr_storage from;
    int from_len = static_cast<int>(sizeof(from));
    int ttl = -1;
    const int n = OSAD_RecvfromTtl(sock, in, static_cast<int>(sizeof(in)), reinterpret_cast<struct sockaddr*>(&from),
                                   &from_len, &ttl);
    // An empty datagram is a (short) test packet too; a stop also reads 0.
    if (n < 0 || m_run_flag.load() == 0) continue;
    const uint64_t rx = now_ntp();
    StampDatagram d = {in, n, DetectPeerKey(), ttl};
    if (!d.from.from_sockaddr(reinterpret_cast<const struct sockaddr*>(&from), from_len)) continue;
    const uint32_t ms = get_runtime_win();
    if (ms - m_last_estimate_ms >= 1000) {
      m_last_estimate_ms = ms;
      // A clock that gains or loses its synchronisation says so within a second.
      m_error_estimate.store(Stamp::own_error_estimate());
    }
    const int len = handle(d, rx, out);
    if (len <= 0) continue;
    finish(out, len);
    OSAD_Sendto(sock, out, len, 0, reinterpret_cast<const struct sockaddr*>(&from), from_len);
  }
  CMPT_TRACE(2, "StampReflector::reflector_thread", "stamp reflector thread end");
}
