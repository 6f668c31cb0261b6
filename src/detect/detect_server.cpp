#include "detect/detect_server.h"

#include <cstring>
#include <memory>
#include <thread>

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

// Clients copied per hold of the table lock by a reader: a few
// microseconds of the echo thread's time at most.
constexpr uint32_t kCountSlice = 512;

}  // namespace

bool detect_server_options_valid(const DetectServerOptions& o) {
  return !o.malformed && o.threads >= 1 && o.threads <= kDetectServerMaxThreads && o.max_clients >= 1 &&
         o.max_clients <= kDetectMaxClients && detect_dscp_is_valid(o.dscp);
}

DetectServer::DetectServer() {
  CMPT_TRACE(2, "DetectServer::DetectServer", "DetectServer");
  for (uint32_t i = 0; i < kDetectServerMaxThreads; ++i) m_parts[i].server = this;
  DetectServerPart& first = m_parts[0];
  OsadLockGuard guard(&first.lock);
  first.table.reset(m_options.max_clients, m_options.idle_seconds * 1000u, 0, kDetectTrialPlaces, &m_places,
                    m_options.max_clients);
  first.refused.reset(kDetectRefusedSenders, 10000u, 1);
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

int32_t DetectServer::bind_parts(uint32_t port, uint32_t count) {
  uint32_t bound = port & 0xFFFFu;
  if (count > 1 && bound != 0) {
    // A shared port is joined only when nobody holds it: bound alone
    // first, a socket of another process sharing it would make the bind
    // fail here rather than take part of the clients.
    int probe = OSAD_SocketDual();
    if (probe == -1) return VEX_DETECT_SOCKET_FAILED;
    const bool free_port = bind_part_socket(probe, bound, false);
    OSAD_CloseSocket(probe);
    if (!free_port) return VEX_DETECT_BIND_FAILED;
  }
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
  // The group is complete: no socket of anyone else may join it (a shared
  // port lets any process of the same user in otherwise).
  if (count > 1 && OSAD_SealReusePort(m_parts[count - 1].sock) != 0) return VEX_DETECT_BIND_FAILED;
  return VEX_DETECT_OK;
}

void DetectServer::reset_tables(uint32_t count) {
  // Each part may hold every client (the kernel may send them all to one
  // socket), as long as the parts' tables together stay within what the
  // server can hold; past that a part holds its fair share at least.
  const uint32_t limit = m_options.max_clients;
  const uint32_t budget = kDetectMaxClients / count;
  const uint32_t fair = (limit + count - 1) / count;
  const uint32_t capacity = limit <= budget ? limit : (budget > fair ? budget : fair);
  m_places.store(0);
  for (uint32_t i = 0; i < kDetectServerMaxThreads; ++i) {
    DetectServerPart& part = m_parts[i];
    OsadLockGuard guard(&part.lock);
    if (i < count) {
      const uint32_t seed = Seed(get_runtime_win() + i, reinterpret_cast<uintptr_t>(&part));
      part.table.reset(capacity, m_options.idle_seconds * 1000u, seed, kDetectTrialPlaces, &m_places, limit);
      // A refused sender silent for 10 s makes room for another.
      part.refused.reset(kDetectRefusedSenders, 10000u, seed + 1);
      part.full_at_rate_said = false;
    }
    part.received.store(0);
    part.echo_count.store(0);
    part.capped.store(0);
    part.not_allowed.store(0);
    part.table_full.store(0);
    part.full_at_rate.store(0);
    part.over_total.store(0);
    part.not_authenticated.store(0);
    // Each socket's thread checks and signs with its own copy of the key.
    part.auth.set_key(m_options.key);
  }
  m_part_count.store(count);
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
  m_parts[0].sock = m_socket;
  const int32_t rc = bind_parts(port, count);
  m_parts[0].sock = m_socket;
  if (rc != VEX_DETECT_OK) return rc;
  reset_tables(count);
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

int32_t DetectServer::start_threads(OSAD_ThreadEntry thread_entry) {
  m_run_flag.store(1);
  int rc = OSAD_PthreadCreate(&m_recv_thread, nullptr, thread_entry, this);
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
  if (!detect_server_options_valid(options)) return VEX_DETECT_INVALID_PARAM;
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
  const int32_t rc = open_parts(static_cast<uint32_t>(port), options.threads);
  if (rc != VEX_DETECT_OK) {
    if (rc == VEX_DETECT_SOCKET_FAILED) CMPT_TRACE(0, "DetectServer::start_server", "socket error!");
    if (rc == VEX_DETECT_BIND_FAILED) CMPT_TRACE(0, "DetectServer::start_server", "server bind error!");
    if (rc == VEX_DETECT_INVALID_PARAM) {
      CMPT_TRACE(0, "DetectServer::start_server", "dscp %d cannot be set on this system",
                 static_cast<int>(options.dscp));
    }
    close_parts();
    return rc;
  }
  return start_threads(thread_entry);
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

void DetectServer::add_tally(DetectServerPart& part, const DetectServerTally& t) {
  auto add = [](std::atomic<uint64_t>& to, uint64_t n) {
    if (n != 0) to.fetch_add(n, std::memory_order_relaxed);
  };
  if (t.echoed != 0) part.echo_count.fetch_add(static_cast<uint32_t>(t.echoed), std::memory_order_relaxed);
  add(part.capped, t.capped);
  add(part.not_allowed, t.not_allowed);
  add(part.table_full, t.table_full);
  add(part.full_at_rate, t.full_at_rate);
  add(part.over_total, t.over_total);
  add(part.not_authenticated, t.not_authenticated);
}

DetectPeer* DetectServer::admit(DetectServerPart& part, DetectServerTally& tally, const DetectPeerKey& from,
                                uint32_t now) {
  if (!m_run_allow.empty() && !detect_allow_matches(m_run_allow, from)) {
    ++tally.not_allowed;
    note_refused(part, from, now, true);
    return nullptr;
  }
  DetectPeer* peer = nullptr;
  const DetectAdmit admitted = part.table.admit(from, now, &peer);
  if (admitted == DetectAdmit::kClient) return peer;
  ++tally.table_full;
  if (admitted == DetectAdmit::kFullAtRate) {
    ++tally.full_at_rate;
    if (!part.full_at_rate_said) {
      part.full_at_rate_said = true;
      CMPT_TRACE(1, "DetectServer::server_recv_thread", "table full of senders at a client's rate: %s refused",
                 from.text().c_str());
    }
  }
  note_refused(part, from, now, false);
  return nullptr;
}

void DetectServer::find_place_for(const DetectServerPart& part, uint32_t now) {
  for (uint32_t i = 0; i < m_part_count.load(); ++i) {
    DetectServerPart& other = m_parts[i];
    if (&other == &part) continue;
    OsadLockGuard guard(&other.lock);
    if (other.table.give_up_below_rate(now)) return;
  }
}

int DetectServer::handle_probe(DetectServerPart& part, DetectServerTally& tally, uint8_t* buf, int n,
                               const DetectPeerKey& from, uint32_t recv_time) {
  if (n <= 0 || !DetectPkt::pkt_is_valid(buf, static_cast<size_t>(n))) return 0;
  // No client sends a datagram already marked as an echo: it is another
  // server's echo (of a probe forged with that server as its source), and
  // answering it would bounce it between the two servers for ever.
  if (DetectPkt::pkt_flag_is_set(buf, PKT_FLAG_ECHO)) return 0;
  // 0 means "unknown" to the client; a real reading of 0 is kept as 1.
  const uint32_t t = recv_time == 0 ? 1 : recv_time;
  DetectPeer* peer = admit(part, tally, from, t);
  if (peer == nullptr || !take_rate(part, tally, *peer, t)) return 0;
  DetectPkt::set_server_recv_time(buf, t);
  DetectPkt::set_pkt_flag(buf, PKT_FLAG_ECHO);
  ++peer->echoed;
  ++tally.echoed;
  // "srv_rec": the probes this client has had echoed.
  CMPT_TRACE(3, "DetectServer::server_recv_thread", "srv recv seq=%5d time=%d srv_rec=%d",
             DetectPkt::get_seq(buf), static_cast<int>(t), static_cast<int>(peer->echoed));
  StampHistory(buf, t, *peer);
  return n;
}

int DetectServer::handle_datagram(DetectServerPart& part, DetectServerTally& tally, uint8_t* buf, int n,
                                  const DetectPeerKey& from, uint32_t recv_time) {
  // Before any place or token is spent: a forged probe costs the client
  // whose address it carries nothing.
  if (n > 0 && DetectPkt::pkt_is_valid(buf, static_cast<size_t>(n)) && !part.auth.verify(buf, static_cast<size_t>(n))) {
    ++tally.not_authenticated;
    return 0;
  }
  const int echo = handle_probe(part, tally, buf, n, from, recv_time);
  if (echo > 0) part.auth.sign(buf, static_cast<size_t>(echo));
  return echo;
}

bool DetectServer::take_rate(DetectServerPart&, DetectServerTally& tally, DetectPeer& peer, uint32_t now) {
  const bool over_source = !peer.bucket.take(now, m_run_source_pps);
  const bool over_total = !over_source && m_run_max_pps != 0 && !take_total(now);
  if (!over_source && !over_total) return true;
  ++peer.capped;
  ++tally.capped;
  if (over_total) ++tally.over_total;
  return false;
}

bool DetectServer::admit_stamp(const DetectPeerKey& from, uint32_t now, uint32_t* seq) {
  if (now == 0) now = 1;
  DetectServerPart& part = m_parts[0];
  DetectServerTally tally;
  bool admitted = false;
  {
    OsadLockGuard guard(&part.lock);
    DetectPeer* peer = admit(part, tally, from, now);
    if (peer != nullptr && take_rate(part, tally, *peer, now)) {
      *seq = peer->echoed++;
      admitted = true;
    }
  }
  part.received.fetch_add(1, std::memory_order_relaxed);
  add_tally(part, tally);
  return admitted;
}

void DetectServer::note_refused(DetectServerPart& part, const DetectPeerKey& from, uint32_t now, bool not_allowed) {
  DetectPeer* r = part.refused.find_or_add(from, now);
  if (r == nullptr) return;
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
  std::vector<DetectClientCount> clients, refused;
  // Filled under a part's lock without allocating, a slice at a time; the
  // growing copy is made outside it. A client that moves while the copy is
  // on its way may be missed or met twice in one reading.
  std::vector<DetectClientCount> slice;
  slice.reserve(kCountSlice);
  for (uint32_t i = 0; i < m_part_count.load(); ++i) {
    DetectServerPart& part = m_parts[i];
    uint32_t entries = 0;
    {
      OsadLockGuard g(&part.lock);
      entries = part.table.entries();
      part.refused.for_each(
          [&refused](const DetectPeer& p) { refused.push_back({p.key, 0, 0, p.not_allowed, p.table_full}); });
    }
    for (uint32_t from = 0; from < entries; from += kCountSlice) {
      slice.clear();
      {
        OsadLockGuard g(&part.lock);
        part.table.for_each_in(from, from + kCountSlice,
                               [&slice](const DetectPeer& p) { slice.push_back({p.key, p.echoed, p.capped, 0, 0}); });
      }
      clients.insert(clients.end(), slice.begin(), slice.end());
      // A lock given up is most often taken straight back by the thread
      // that gave it up: let the part's thread, if it waits, go first.
      std::this_thread::yield();
    }
  }
  clients.insert(clients.end(), refused.begin(), refused.end());
  return clients;
}

DetectRefusedCount DetectServer::refused_count() const { return totals().refused; }

DetectServerTotals DetectServer::totals() const {
  DetectServerTotals t;
  for (const DetectServerPart& part : m_parts) {
    t.received += part.received.load(std::memory_order_relaxed);
    t.echoed += part.echo_count.load(std::memory_order_relaxed);
    t.capped += part.capped.load(std::memory_order_relaxed);
    t.refused.not_allowed += part.not_allowed.load(std::memory_order_relaxed);
    t.refused.table_full += part.table_full.load(std::memory_order_relaxed);
    t.refused.full_at_rate += part.full_at_rate.load(std::memory_order_relaxed);
    t.refused.over_total += part.over_total.load(std::memory_order_relaxed);
    t.refused.not_authenticated += part.not_authenticated.load(std::memory_order_relaxed);
  }
  t.clients = m_places.load(std::memory_order_relaxed);
  t.threads = m_run_flag.load() != 0 ? m_part_count.load() : 0;
  return t;
}

void DetectServer::server_recv_thread() {
  CMPT_TRACE(2, "DetectServer::server_recv_thread", "detect_server_thread start");
  serve_part(m_parts[0]);
  CMPT_TRACE(2, "DetectServer::server_recv_thread", "detect_server_thread end");
}

void DetectServer::serve_part(DetectServerPart& part) {
  // On the heap: a full batch is some 140 kB.
  std::unique_ptr<DetectServerBatch> owned(new DetectServerBatch());
  DetectServerBatch& batch = *owned;
  OSAD_Datagram out[DetectServerBatch::kCount];
  const int sock = &part == &m_parts[0] ? run_socket() : part.sock;
  while (m_run_flag.load() != 0) {
    batch.arm(true);
    int got = batch.recv(sock);
    if (got <= 0) continue;
    part.received.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    // Every probe is stamped and recorded in arrival order, so each echo
    // carries the history of its client's probes before it, as one at a
    // time would; the echoes then leave together, in the same order.
    int echoes = 0;
    DetectServerTally tally;
    // One reading for the batch: every datagram in it had arrived when the
    // receive returned.
    const uint32_t now = get_runtime_win();
    bool place_wanted = false;
    {
      OsadLockGuard guard(&part.lock);
      for (int i = 0; i < got; ++i) {
        const OSAD_Datagram& d = batch.dgram[i];
        if (d.len <= 0) continue;
        DetectPeerKey from;
        if (!from.from_sockaddr(d.addr, d.addr_len)) continue;
        int echo_len = handle_datagram(part, tally, batch.buf[i], d.len, from, now);
        if (echo_len == 0) continue;
        out[echoes++] = OSAD_Datagram{batch.buf[i], echo_len, 0, d.addr, d.addr_len};
      }
      place_wanted = part.table.take_place_wanted();
    }
    add_tally(part, tally);
    if (place_wanted) find_place_for(part, now);
    if (echoes > 0) OSAD_SendBatch(sock, out, echoes);
  }
}
