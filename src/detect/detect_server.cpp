#include "detect/detect_server.h"

#include <cstring>

#include "detect/detect_pkt.h"
#include "logging/cmpt_trace.h"
#include "vex/vex_detect.h"

namespace {

void* PartEntry(void* arg) {
  DetectServerPart* part = static_cast<DetectServerPart*>(arg);
  part->server->serve_part(*part);
  return nullptr;
}

// Writes the client's ring into the echo, then the probe into the ring.
void StampHistory(uint8_t* buf, uint32_t t, DetectPeer& peer) {
  for (uint32_t i = 0; i < PKT_HISTORY_NUM; ++i) {
    const uint8_t* slot = peer.history + PKT_HISTORY_LEN * i;
    if (slot[0] == 0) continue;
    DetectPkt::set_history_level(buf, i, slot[1]);
    DetectPkt::set_history_seq(buf, i, DetectPkt::get16(slot + 2));
    DetectPkt::set_history_time(buf, i, DetectPkt::get32(slot + 4));
  }
  uint8_t* slot = peer.history + PKT_HISTORY_LEN * peer.history_pos;
  slot[0] = 1;
  slot[1] = DetectPkt::get_level(buf);
  DetectPkt::put16(slot + 2, DetectPkt::get_seq(buf));
  DetectPkt::put32(slot + 4, t);
  peer.history_pos = (peer.history_pos + 1) % PKT_HISTORY_NUM;
}

uint32_t Seed(uint32_t a, uintptr_t b) { return a * 2654435761u ^ static_cast<uint32_t>(b); }

}  // namespace

DetectServer::DetectServer() {
  CMPT_TRACE(2, "DetectServer::DetectServer", "DetectServer");
  for (uint32_t i = 0; i < kDetectServerMaxThreads; ++i) m_parts[i].server = this;
  m_parts[0].table.reset(m_options.max_clients, m_options.idle_seconds * 1000u, 0);
  m_parts[0].refused.reset(kDetectRefusedSenders, 10000u, 1);
}

DetectServer::~DetectServer() { stop_server(); }

DetectServer* DetectServer::get_instance() {
  static OSAD_Mutex lock = OSAD_MUTEX_INITIALIZER;
  static DetectServer* instance = nullptr;
  OsadLockGuard guard(&lock);
  if (instance == nullptr) instance = new DetectServer();
  return instance;
}

int32_t DetectServer::start_server(int32_t port, OSAD_ThreadEntry thread_entry) {
  return start_server(port, thread_entry, DetectServerOptions());
}

int DetectServer::part_socket(uint32_t index) {
  // Sockets of both families; the first part keeps the object's own socket,
  // where the IPv4-only one made at construction gives way to one.
  if (index == 0) {
    if (m_socket != -1 && OSAD_SockFamily(m_socket) != AF_INET6) close_socket();
    if (m_socket == -1) m_socket = OSAD_SocketDual();
    return m_socket;
  }
  DetectServerPart& part = m_parts[index];
  if (part.sock == -1) part.sock = OSAD_SocketDual();
  return part.sock;
}

bool DetectServer::bind_part_socket(int sock, uint32_t port, bool shared) {
  if (shared && OSAD_SetReusePort(sock) != 0) return false;
  if (OSAD_SockFamily(sock) == AF_INET6) {
    struct sockaddr_in6 any6 = detect_ipv6_addr(nullptr, 0, port);
    return OSAD_Bind(sock, reinterpret_cast<const struct sockaddr*>(&any6), sizeof(any6)) != -1;
  }
  struct sockaddr_in addr = detect_ipv4_addr(htonl(INADDR_ANY), port);
  return OSAD_Bind(sock, reinterpret_cast<const struct sockaddr*>(&addr), sizeof(addr)) != -1;
}

int32_t DetectServer::open_parts(uint32_t port, uint32_t count) {
  // A port is shared only where the system spreads its senders over the
  // sockets; elsewhere the server runs one socket, and says so through
  // running_threads().
  if (count > 1) {
    int probe = part_socket(0);
    if (probe == -1) return VEX_DETECT_SOCKET_FAILED;
    if (OSAD_SetReusePort(probe) != 0) count = 1;
  }
  uint32_t bound = port & 0xFFFFu;
  for (uint32_t i = 0; i < count; ++i) {
    int sock = part_socket(i);
    if (sock == -1) return VEX_DETECT_SOCKET_FAILED;
    if (m_options.dscp != DETECT_NO_DSCP && OSAD_SetDscp(sock, m_options.dscp) != 0) {
      return VEX_DETECT_INVALID_PARAM;
    }
    if (!bind_part_socket(sock, bound, count > 1)) return VEX_DETECT_BIND_FAILED;
    if (i == 0) {
      m_socket_bound = true;
      // The others join the port the system chose for the first.
      bound = OSAD_GetSockPort(sock);
    }
  }
  const uint32_t share = (m_options.max_clients + count - 1) / count;
  for (uint32_t i = 0; i < kDetectServerMaxThreads; ++i) {
    DetectServerPart& part = m_parts[i];
    OsadLockGuard guard(&part.lock);
    if (i < count) {
      const uint32_t seed = Seed(get_runtime_win() + i, reinterpret_cast<uintptr_t>(&part));
      part.table.reset(share, m_options.idle_seconds * 1000u, seed);
      // A refused sender silent for 10 s makes room for another.
      part.refused.reset(kDetectRefusedSenders, 10000u, seed + 1);
    }
    part.echo_count.store(0);
    part.not_allowed.store(0);
    part.table_full.store(0);
    part.over_total.store(0);
    part.not_authenticated.store(0);
    if (i < count && !part.auth.set_key(m_options.key)) return VEX_DETECT_INVALID_PARAM;
  }
  m_parts[0].sock = m_socket;
  m_part_count.store(count);
  return VEX_DETECT_OK;
}

void DetectServer::close_parts() {
  for (uint32_t i = 1; i < kDetectServerMaxThreads; ++i) {
    DetectServerPart& part = m_parts[i];
    if (part.sock != -1) OSAD_CloseSocket(part.sock);
    part.sock = -1;
  }
  m_parts[0].sock = -1;
  close_socket();
}

int32_t DetectServer::start_server(int32_t port, OSAD_ThreadEntry thread_entry, const DetectServerOptions& options) {
  CMPT_TRACE(2, "DetectServer::start_server", "vex_detect_start_server srvport=%d", port);
  OsadLockGuard guard(&m_ctl_lock);
  if (m_inited == 0) {
    CMPT_TRACE(0, "DetectServer::start_server", "server uninit!");
    return VEX_DETECT_NOT_INIT;
  }
  if (m_run_flag.load() != 0) {
    CMPT_TRACE(0, "DetectServer::start_server", "server already started!");
    return VEX_DETECT_ALREADY_STARTED;
  }
  if (options.threads == 0 || options.threads > kDetectServerMaxThreads || options.max_clients == 0 ||
      !detect_dscp_is_valid(options.dscp)) {
    return VEX_DETECT_INVALID_PARAM;
  }
  // A thread of an earlier run has been joined by its stop; this only
  // matters if a run ever ended without one.
  reap_threads();
  if (m_socket_bound) close_parts();
  m_options = options;
  m_run_source_pps = options.source_pps;
  m_run_max_pps = options.max_pps;
  m_run_allow = options.allow;
  {
    OsadLockGuard total(&m_total_lock);
    m_total_bucket = DetectRateBucket();
  }
  int32_t rc = open_parts(static_cast<uint32_t>(port), options.threads);
  if (rc == VEX_DETECT_SOCKET_FAILED) {
    CMPT_TRACE(0, "DetectServer::start_server", "socket error!");
    close_parts();
    return rc;
  }
  if (rc == VEX_DETECT_BIND_FAILED) {
    CMPT_TRACE(0, "DetectServer::start_server", "server bind error!");
    close_parts();
    return rc;
  }
  if (rc == VEX_DETECT_INVALID_PARAM) {
    CMPT_TRACE(0, "DetectServer::start_server", "dscp %d cannot be set on this system",
               static_cast<int>(options.dscp));
    close_parts();
    return rc;
  }
  m_run_flag.store(1);
  rc = OSAD_PthreadCreate(&m_recv_thread, nullptr, thread_entry, this);
  if (rc != 0) {
    CMPT_TRACE(0, "DetectServer::start_server", "server thread create fail : 0x%x", static_cast<unsigned>(rc));
    m_run_flag.store(0);
    close_parts();
    return VEX_DETECT_THREAD_FAILED;
  }
  m_recv_joinable = true;
  for (uint32_t i = 1; i < m_part_count.load(); ++i) {
    DetectServerPart& part = m_parts[i];
    rc = OSAD_PthreadCreate(&part.thread, nullptr, PartEntry, &part);
    if (rc != 0) {
      CMPT_TRACE(0, "DetectServer::start_server", "server thread create fail : 0x%x", static_cast<unsigned>(rc));
      halt_run();
      return VEX_DETECT_THREAD_FAILED;
    }
    part.joinable = true;
  }
  return VEX_DETECT_OK;
}

void DetectServer::stop_server() {
  CMPT_TRACE(2, "DetectServer::stop_server", "detect_server_stop");
  OsadLockGuard guard(&m_ctl_lock);
  halt_run();
}

void DetectServer::halt_run() {
  m_run_flag.store(0);
  OSAD_SleepMs(1);
  // Wake the blocked receives, let the threads leave, and only then give
  // the descriptors back to the system.
  if (m_socket != -1) OSAD_ShutdownSocket(m_socket);
  for (uint32_t i = 1; i < kDetectServerMaxThreads; ++i) {
    if (m_parts[i].sock != -1) OSAD_ShutdownSocket(m_parts[i].sock);
  }
  reap_threads();
  for (uint32_t i = 1; i < kDetectServerMaxThreads; ++i) {
    DetectServerPart& part = m_parts[i];
    if (part.joinable) OSAD_PthreadJoin(part.thread);
    part.joinable = false;
  }
  close_parts();
}

bool DetectServer::take_total(uint32_t now) {
  OsadLockGuard guard(&m_total_lock);
  return m_total_bucket.take(now, m_run_max_pps);
}

int DetectServer::handle_probe(DetectServerPart& part, uint8_t* buf, int n, const DetectPeerKey& from,
                               uint32_t recv_time) {
  if (n <= 0 || !DetectPkt::pkt_is_valid(buf, static_cast<size_t>(n))) return 0;
  // No client sends a datagram already marked as an echo: it is another
  // server's echo (of a probe forged with that server as its source), and
  // answering it would bounce it between the two servers for ever.
  if (DetectPkt::pkt_flag_is_set(buf, PKT_FLAG_ECHO)) return 0;
  // 0 means "unknown" to the client; a real reading of 0 is kept as 1.
  const uint32_t t = recv_time == 0 ? 1 : recv_time;
  // Before any place or token is spent: a forged probe costs the client
  // whose address it carries nothing.
  if (!part.auth.verify(buf, static_cast<size_t>(n))) {
    part.not_authenticated.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  if (!m_run_allow.empty() && !detect_allow_matches(m_run_allow, from)) {
    part.not_allowed.fetch_add(1, std::memory_order_relaxed);
    note_refused(part, from, t, true);
    return 0;
  }
  DetectPeer* peer = part.table.find_or_add(from, t);
  if (peer == nullptr) {
    part.table_full.fetch_add(1, std::memory_order_relaxed);
    note_refused(part, from, t, false);
    return 0;
  }
  peer->last_seen = t;
  if (!peer->bucket.take(t, m_run_source_pps)) {
    ++peer->capped;
    return 0;
  }
  if (m_run_max_pps != 0 && !take_total(t)) {
    ++peer->capped;
    part.over_total.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  DetectPkt::set_server_recv_time(buf, t);
  DetectPkt::set_pkt_flag(buf, PKT_FLAG_ECHO);
  ++peer->echoed;
  const uint32_t echoed = part.echo_count.fetch_add(1, std::memory_order_relaxed) + 1;
  CMPT_TRACE(3, "DetectServer::server_recv_thread", "srv recv seq=%5d time=%d srv_rec=%d",
             DetectPkt::get_seq(buf), static_cast<int>(t), static_cast<int>(echoed));
  StampHistory(buf, t, *peer);
  part.auth.sign(buf, static_cast<size_t>(n));
  return n;
}

void DetectServer::note_refused(DetectServerPart& part, const DetectPeerKey& from, uint32_t now, bool not_allowed) {
  DetectPeer* r = part.refused.find_or_add(from, now);
  if (r == nullptr) return;
  r->last_seen = now;
  ++(not_allowed ? r->not_allowed : r->table_full);
}

uint32_t DetectServer::echo_count() const {
  uint32_t n = 0;
  for (const DetectServerPart& part : m_parts) n += part.echo_count.load(std::memory_order_relaxed);
  return n;
}

uint32_t DetectServer::running_threads() {
  OsadLockGuard guard(&m_ctl_lock);
  return m_run_flag.load() != 0 ? m_part_count.load() : 0;
}

std::vector<DetectClientCount> DetectServer::client_counts() {
  OsadLockGuard guard(&m_ctl_lock);
  std::vector<DetectClientCount> out;
  for (uint32_t i = 0; i < m_part_count.load(); ++i) {
    DetectServerPart& part = m_parts[i];
    OsadLockGuard g(&part.lock);
    part.table.for_each([&out](const DetectPeer& p) { out.push_back({p.key, p.echoed, p.capped, 0, 0}); });
    part.refused.for_each(
        [&out](const DetectPeer& p) { out.push_back({p.key, 0, 0, p.not_allowed, p.table_full}); });
  }
  return out;
}

DetectRefusedCount DetectServer::refused_count() {
  OsadLockGuard guard(&m_ctl_lock);
  DetectRefusedCount c;
  for (const DetectServerPart& part : m_parts) {
    c.not_allowed += part.not_allowed.load(std::memory_order_relaxed);
    c.table_full += part.table_full.load(std::memory_order_relaxed);
    c.over_total += part.over_total.load(std::memory_order_relaxed);
    c.not_authenticated += part.not_authenticated.load(std::memory_order_relaxed);
  }
  return c;
}

void DetectServer::server_recv_thread() {
  CMPT_TRACE(2, "DetectServer::server_recv_thread", "detect_server_thread start");
  serve_part(m_parts[0]);
  CMPT_TRACE(2, "DetectServer::server_recv_thread", "detect_server_thread end");
}

void DetectServer::serve_part(DetectServerPart& part) {
  DetectRecvBatch batch;
  OSAD_Datagram out[DetectRecvBatch::kCount];
  const int sock = &part == &m_parts[0] ? run_socket() : part.sock;
  while (m_run_flag.load() != 0) {
    batch.arm(true);
    int got = batch.recv(sock);
    if (got <= 0) continue;
    // Every probe is stamped and recorded in arrival order, so each echo
    // carries the history of its client's probes before it, as one at a
    // time would; the echoes then leave together, in the same order.
    int echoes = 0;
    {
      OsadLockGuard guard(&part.lock);
      uint32_t now = 0;
      for (int i = 0; i < got; ++i) {
        const OSAD_Datagram& d = batch.dgram[i];
        if (d.len <= 0) continue;
        DetectPeerKey from;
        if (!from.from_sockaddr(d.addr, d.addr_len)) continue;
        now = get_runtime_win();
        int echo_len = handle_probe(part, batch.buf[i], d.len, from, now);
        if (echo_len == 0) continue;
        out[echoes++] = OSAD_Datagram{batch.buf[i], echo_len, 0, d.addr, d.addr_len};
      }
      if (now != 0) {
        part.table.evict_idle(now);
        part.refused.evict_idle(now);
      }
    }
    if (echoes > 0) OSAD_SendBatch(sock, out, echoes);
  }
}
