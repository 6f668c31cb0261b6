// The client's object, its start and stop, and its send side.
#include "detect/detect_client.h"

#include <cstring>

#include "detect/detect_fields.h"
#include "logging/cmpt_trace.h"
#include "platform/osad_precise_sleep.h"

namespace {

// The client whose send thread is the calling thread, if any: a stop from
// inside the callback must not wait for the thread that runs it.
thread_local DetectClient* t_send_owner = nullptr;

struct SendOwnerScope {
  explicit SendOwnerScope(DetectClient* c) { t_send_owner = c; }
  ~SendOwnerScope() { t_send_owner = nullptr; }
};

}  // namespace

uint32_t detect_pps(uint8_t level, uint32_t pkt_len, bool continuous) {
  if (level >= DETECT_LEVEL_NUM) level = DETECT_LEVEL_NUM - 1;
  if (pkt_len == 0) pkt_len = PKT_MAX_LEN;
  uint32_t rate = DETECT_LEVEL_RATES[level];
  uint32_t pps = continuous ? (rate - 1 + pkt_len) / pkt_len : rate / pkt_len;
  return pps == 0 ? 1 : pps;
}

uint32_t detect_adapt_interval(uint32_t interval, uint32_t elapsed) {
  uint32_t factor = elapsed != 0 ? 100000u / elapsed : 100u;
  uint32_t next = interval * factor / 100u;
  return next == 0 ? 1 : next;
}

DetectBurstPlan detect_burst_plan(uint32_t pps) {
  DetectBurstPlan plan{0, 0, 0, pps};
  if (pps < DETECT_BURST_PPS) return plan;
  if (pps < DETECT_BURST_PAIRS_PPS) {
    plan.per_group = 3;
    plan.mid_sleep_after = 2;
  } else if (pps < DETECT_BURST_FIVES_PPS) {
    plan.per_group = 2;
  } else if (pps < DETECT_BURST_WIDE_PPS) {
    plan.per_group = 5;
    plan.mid_sleep_after = 3;
  } else {
    plan.per_group = pps / DETECT_BURST_PPS + 1;
  }
  plan.groups = pps / plan.per_group;
  plan.leftovers = pps - plan.groups * plan.per_group;
  return plan;
}

uint32_t detect_clamp_pkt_len(uint32_t pkt_len) {
  if (pkt_len < PKT_HEADER_LEN) return PKT_HEADER_LEN;
  return pkt_len > PKT_MAX_LEN ? PKT_MAX_LEN : pkt_len;
}

DetectClient::DetectClient(DetectEventCallback callback) : fun_callback(callback) {
  m_detect_state.store(DetectState::kNew);
  m_level.store(0);
  m_pkt_len.store(PKT_MAX_LEN);
  CMPT_TRACE(2, "DetectClient::DetectClient", "%x",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(callback)));
  clear_table(m_records);
  clear_table(m_backup_records);
  for (uint32_t i = 0; i < DETECT_MAX_SEQ; ++i) {
    rec_set(m_records_us[i].send_us, 0);
    rec_set(m_records_us[i].recv_us, 0);
    rec_set(m_backup_records_us[i].send_us, 0);
    rec_set(m_backup_records_us[i].recv_us, 0);
    rec_set(m_history_from[0][i], 0);
    rec_set(m_history_from[1][i], 0);
  }
  for (auto& slot : m_result_words) {
    for (auto& w : slot) w.store(0, std::memory_order_relaxed);
  }
  m_table_used[0] = m_table_used[1] = 0;
  std::memset(m_header, 0xFF, sizeof(m_header));
  DetectPkt::set_magic(m_header);
  DetectPkt::set_version(m_header, PKT_VERSION);
  DetectPkt::set_flags(m_header, 0);
  m_hdr_flags.store(0);
}

DetectClient::~DetectClient() { stop_client(); }

DetectClient* DetectClient::get_instance(DetectEventCallback callback) {
  static OSAD_Mutex lock = OSAD_MUTEX_INITIALIZER;
  static DetectClient* instance = nullptr;
  OsadLockGuard guard(&lock);
  if (instance == nullptr) instance = new DetectClient(callback);
  return instance;
}

void DetectClient::clear_table(PktTimeRecord* table) {
  for (uint32_t i = 0; i < DETECT_MAX_SEQ; ++i) {
    rec_set(table[i].valid_flag, 0);
    rec_set(table[i].client_send_time, 0);
    rec_set(table[i].server_recv_time, 0);
    rec_set(table[i].client_recv_time, 0);
  }
}

void DetectClient::clear_used(PktTimeRecord* table) {
  const int slot = table_slot(table);
  uint32_t& used = m_table_used[slot];
  PktTimeUs* us = us_table(table);
  std::atomic<uint32_t>* from = m_history_from[slot];
  for (uint32_t i = 0; i < used && i < DETECT_MAX_SEQ; ++i) {
    rec_set(from[i], 0);
    rec_set(table[i].valid_flag, 0);
    rec_set(table[i].client_send_time, 0);
    rec_set(table[i].server_recv_time, 0);
    rec_set(table[i].client_recv_time, 0);
    rec_set(us[i].send_us, 0);
    rec_set(us[i].recv_us, 0);
  }
  used = 0;
  rec_set(m_tail_from[slot], 0);
  rec_set(m_duplicates[slot], 0);
}

void DetectClient::set_out_level(uint8_t level) {
  m_level.store(level);
  DetectPkt::set_level(m_header, level);
}

void DetectClient::set_level(uint8_t level, uint32_t pkt_len) {
  OsadLockGuard guard(&m_ctl_lock);
  if (m_run_flag.load() != 0) return;
  // The threads of a run that ended by itself may still be leaving.
  reap_threads();
  set_out_level(level < DETECT_LEVEL_NUM ? level : DETECT_LEVEL_NUM - 1);
  m_pkt_len.store(detect_clamp_pkt_len(pkt_len));
}

bool DetectClient::advance_state(DetectState from, DetectState to) {
  return m_detect_state.compare_exchange_strong(from, to);
}

void DetectClient::copy_header(uint8_t* out, size_t len) const {
  size_t n = len < sizeof(m_header) ? len : sizeof(m_header);
  std::memcpy(out, m_header, n);
  if (n > DetectPkt::kOffFlags) out[DetectPkt::kOffFlags] = m_hdr_flags.load();
}

namespace {

// The server's address as a start reads it: an IPv6 literal, or the IPv4
// conversion of any other text (address or not, as it always was).
struct ServerAddress {
  bool v6 = false;
  uint8_t addr6[16] = {};
  uint32_t scope = 0;
  explicit ServerAddress(const char* srv_ip) { v6 = OSAD_InetAddr6(srv_ip, addr6, &scope) == 0; }
};

}  // namespace

int32_t DetectClient::open_run_socket(bool v6, int32_t dscp) {
  const int family = v6 ? AF_INET6 : AF_INET;
  // The socket made at construction, or left by a run, may be of the other
  // family.
  if (m_socket != -1 && OSAD_SockFamily(m_socket) != family) close_socket();
  if (!ensure_socket(family)) {
    CMPT_TRACE(0, "DetectClient::start_client", "socket error!");
    return VEX_DETECT_SOCKET_FAILED;
  }
  if (!apply_dscp(dscp, "DetectClient::start_client")) {
    close_socket();
    return VEX_DETECT_INVALID_PARAM;
  }
  return VEX_DETECT_OK;
}

bool DetectClient::bind_client_port(int32_t clt_port, bool v6) {
  for (uint32_t k = 0; k < 3; ++k) {
    // Unsigned, so that a port argument at the top of the int range wraps
    // instead of overflowing.
    uint32_t port = static_cast<uint32_t>(clt_port) + k;
    struct sockaddr_in addr = detect_ipv4_addr(htonl(INADDR_ANY), port);
    struct sockaddr_in6 addr6 = detect_ipv6_addr(nullptr, 0, port);
    const struct sockaddr* any =
        v6 ? reinterpret_cast<const struct sockaddr*>(&addr6) : reinterpret_cast<const struct sockaddr*>(&addr);
    const int any_len = v6 ? static_cast<int>(sizeof(addr6)) : static_cast<int>(sizeof(addr));
    if (OSAD_Bind(m_socket, any, any_len) != -1) {
      m_socket_bound = true;
      return true;
    }
    CMPT_TRACE(0, "DetectClient::start_client", "socket bind error port=%d", static_cast<int>(port));
  }
  close_socket();
  return false;
}

bool DetectClient::connect_server(const char* srv_ip, int32_t srv_port) {
  const ServerAddress a(srv_ip);
  struct sockaddr_in srv = detect_ipv4_addr(a.v6 ? 0 : OSAD_InetAddr(srv_ip), static_cast<uint32_t>(srv_port));
  struct sockaddr_in6 srv_6 = detect_ipv6_addr(a.addr6, a.scope, static_cast<uint32_t>(srv_port));
  const struct sockaddr* to =
      a.v6 ? reinterpret_cast<const struct sockaddr*>(&srv_6) : reinterpret_cast<const struct sockaddr*>(&srv);
  const int to_len = a.v6 ? static_cast<int>(sizeof(srv_6)) : static_cast<int>(sizeof(srv));
  if (OSAD_Connect(m_socket, to, to_len) != -1) return true;
  CMPT_TRACE(0, "DetectClient::start_client", "connect error");
  close_socket();
  return false;
}

void DetectClient::reset_run_counts() {
  m_probes_sent.store(0);
  m_echoes_received.store(0);
  m_result_seq.store(0, std::memory_order_release);
  m_progress_level.store(0);
  m_progress_total.store(0);
  m_run_start_ms.store(get_runtime_win());
}

int32_t DetectClient::start_threads(OSAD_ThreadEntry send_entry, OSAD_ThreadEntry recv_entry) {
  int rc = OSAD_PthreadCreate(&m_recv_thread, nullptr, recv_entry, this);
  if (rc != 0) {
    CMPT_TRACE(0, "DetectClient::start_client", "client recv thread create fail : 0x%x", static_cast<unsigned>(rc));
    m_run_flag.store(0);
    close_socket();
    return VEX_DETECT_THREAD_FAILED;
  }
  m_recv_joinable = true;
  rc = OSAD_PthreadCreate(&m_send_thread, nullptr, send_entry, this);
  if (rc != 0) {
    CMPT_TRACE(0, "DetectClient::start_client", "client send thread create fail : 0x%x", static_cast<unsigned>(rc));
    // Cancelling a thread could leave a lock it holds (a trace's) taken for
    // good; waking it and waiting for it is as quick and leaves nothing.
    m_run_flag.store(0);
    OSAD_ShutdownSocket(m_socket);
    reap_threads();
    close_socket();
    return VEX_DETECT_THREAD_FAILED;
  }
  m_send_joinable = true;
  return VEX_DETECT_OK;
}

int32_t DetectClient::start_client(const char* srv_ip, int32_t srv_port, int32_t clt_port,
                                   OSAD_ThreadEntry send_entry, OSAD_ThreadEntry recv_entry, int level,
                                   uint32_t pkt_len, int32_t dscp, const std::string* key) {
  CMPT_TRACE(2, "DetectClient::start_client", "start_client srvip=%s, srvport=%d, cltport=%d",
             srv_ip != nullptr ? srv_ip : "(null)", srv_port, clt_port);
  if (t_send_owner == this) {
    // From the callback: the run is still active from its own point of view.
    CMPT_TRACE(0, "DetectClient::start_client", "client already started! %d", m_run_flag.load());
    return VEX_DETECT_ALREADY_STARTED;
  }
  OsadLockGuard guard(&m_ctl_lock);
  if (m_inited == 0) {
    CMPT_TRACE(0, "DetectClient::start_client", "client uninit!");
    return VEX_DETECT_NOT_INIT;
  }
  if (m_run_flag.load() != 0) {
    CMPT_TRACE(0, "DetectClient::start_client", "client already started! %d", m_run_flag.load());
    return VEX_DETECT_ALREADY_STARTED;
  }
  // A previous run's threads must be gone before this run's exist; a run
  // that ended by itself left its (shut down) socket for us to close.
  reap_threads();
  if (m_socket_bound) close_socket();
  // A keyed run needs room for the tag in every probe.
  const uint32_t run_len = level >= 0 ? detect_clamp_pkt_len(pkt_len) : m_pkt_len.load();
  const std::string no_key;
  const std::string& run_key = key != nullptr ? *key : no_key;
  if (!run_key.empty() && run_len < kDetectAuthMinPktLen) {
    CMPT_TRACE(0, "DetectClient::start_client", "probes of %u bytes cannot carry the key's tag",
               static_cast<unsigned>(run_len));
    return VEX_DETECT_INVALID_PARAM;
  }
  if (!m_auth_send.set_key(run_key) || !m_auth_recv.set_key(run_key)) return VEX_DETECT_INVALID_PARAM;
  m_unauthenticated.store(0);
  if (level >= 0) {
    set_out_level(static_cast<uint8_t>(level < static_cast<int>(DETECT_LEVEL_NUM) ? level : DETECT_LEVEL_NUM - 1));
    m_pkt_len.store(detect_clamp_pkt_len(pkt_len));
  }
  const bool v6 = ServerAddress(srv_ip).v6;
  const int32_t rc = open_run_socket(v6, dscp);
  if (rc != VEX_DETECT_OK) return rc;
  if (!bind_client_port(clt_port, v6)) return VEX_DETECT_BIND_FAILED;
  if (!connect_server(srv_ip, srv_port)) return VEX_DETECT_CONNECT_FAILED;
  m_run_flag.store(1);
  CMPT_TRACE(2, "DetectClient::start_client", "set client flag true");
  reset_run_counts();
  const int32_t started = start_threads(send_entry, recv_entry);
  if (started != VEX_DETECT_OK) return started;
  if (advance_state(DetectState::kNew, DetectState::kStartSent)) m_hdr_flags.fetch_or(PKT_FLAG_START);
  return VEX_DETECT_OK;
}

void DetectClient::self_stop() {
  m_run_flag.store(0);
  m_detect_state.store(DetectState::kStopped);
  CMPT_TRACE(2, "DetectClient::stop_client", "set client flag false");
  wake_naps();
  OSAD_SleepMs(1);
  int sock = run_socket();
  if (sock != -1) OSAD_ShutdownSocket(sock);
}

void DetectClient::stop_client() {
  if (t_send_owner == this) {
    self_stop();
    return;
  }
  OsadLockGuard guard(&m_ctl_lock);
  // Wake the blocked receive, wait for both threads, and only then give the
  // descriptor back, so that no thread of this run can use a reused one.
  self_stop();
  reap_threads();
  close_socket();
}

DetectProgress DetectClient::progress() const {
  DetectProgress p;
  p.running = m_run_flag.load() != 0;
  p.current_level = m_progress_level.load();
  p.total_level = m_progress_total.load();
  p.elapsed_seconds = time_diff(m_run_start_ms.load(), get_runtime_win()) / 1000u;
  p.probes_sent = m_probes_sent.load();
  p.echoes_received = m_echoes_received.load(std::memory_order_relaxed);
  return p;
}

bool DetectClient::send_flag_stopped(const char* function) {
  if (m_run_flag.load() != 0) return false;
  CMPT_TRACE(2, function, "to be stop");
  return true;
}

void DetectClient::save_send_pkt_time(PktTimeRecord* table, uint32_t seq, uint32_t t) {
  if (seq >= DETECT_MAX_SEQ) return;
  PktTimeRecord& r = table[seq];
  rec_set(r.valid_flag, 1);
  uint32_t crt = rec_get(r.client_recv_time);
  uint32_t srt = rec_get(r.server_recv_time);
  if (crt != 0 || srt != 0) {
    CMPT_TRACE(2, "DetectClient::save_send_pkt_time", "record already exit! client_recv_time=%d server_recv_time=%d",
               static_cast<int>(crt), static_cast<int>(srt));
    rec_set(r.client_recv_time, 0);
    rec_set(r.server_recv_time, 0);
  }
  rec_set(r.client_send_time, t == 0 ? 1 : t);
}

void DetectClient::prepare_probe(uint32_t seq) {
  // The header carries exactly the time its record keeps, so that the echo
  // of a probe sent at clock 0 is still recognised.
  uint32_t t_us;
  uint32_t t = get_runtime_win(&t_us);
  if (t == 0) t = 1;
  if (t_us == 0) t_us = 1;
  uint8_t flags = m_hdr_flags.load();
  bool backup = (flags & PKT_FLAG_BACKUP) != 0;
  DetectPkt::set_seq(m_header, static_cast<uint16_t>(seq));
  DetectPkt::set_client_send_time(m_header, t);
  DetectPkt::set_flags(m_header, flags);
  save_send_pkt_time(backup ? m_backup_records : m_records, seq, t);
  if (seq < DETECT_MAX_SEQ) {
    PktTimeUs& u = (backup ? m_backup_records_us : m_records_us)[seq];
    rec_set(u.recv_us, 0);
    rec_set(u.send_us, t_us);
  }
  uint32_t& used = m_table_used[backup ? 1 : 0];
  if (seq + 1 > used) used = seq + 1;
  m_auth_send.sign(m_header, m_pkt_len.load(std::memory_order_relaxed));
  CMPT_TRACE(3, "DetectClient::send_buf", "cli send isBackup=%d seq=%5d time=%d", backup ? 1 : 0,
             static_cast<int>(seq), static_cast<int>(t));
}

void DetectClient::send_buf(uint32_t seq) {
  prepare_probe(seq);
  OSAD_Send(run_socket(), m_header, static_cast<int>(m_pkt_len.load(std::memory_order_relaxed)), 0);
  m_probes_sent.fetch_add(1, std::memory_order_relaxed);
}

void DetectClient::send_group(uint32_t seq, uint32_t n) {
  // Probes sent back to back leave in one system call: each is prepared as
  // send_buf would prepare it and copied out of the header, so the bytes and
  // their order on the wire are those of n single sends.
  const int len = static_cast<int>(m_pkt_len.load(std::memory_order_relaxed));
  while (n > 0) {
    uint32_t k = n < DETECT_SEND_BATCH ? n : DETECT_SEND_BATCH;
    OSAD_Datagram out[DETECT_SEND_BATCH];
    for (uint32_t j = 0; j < k; ++j) {
      prepare_probe(seq + j);
      std::memcpy(m_batch[j], m_header, static_cast<size_t>(len));
      out[j] = OSAD_Datagram{m_batch[j], len, 0, nullptr, 0};
    }
    OSAD_SendBatch(run_socket(), out, static_cast<int>(k));
    m_probes_sent.fetch_add(k, std::memory_order_relaxed);
    seq += k;
    n -= k;
  }
}

void DetectClient::send_second(uint32_t pps, uint32_t seq, uint32_t& interval) {
  // Slow levels pace every probe; fast ones send bursts of groups.
  if (pps < DETECT_BURST_PPS) {
    send_second_big_buf(pps, seq, interval);
  } else {
    send_second_small_buf(pps, seq);
  }
}

void DetectClient::send_second_big_buf(uint32_t pps, uint32_t seq, uint32_t& interval) {
  uint32_t t0 = get_runtime_win();
  for (uint32_t i = 0; i < pps; ++i) {
    if (send_flag_stopped("DetectClient::send_second_big_buf")) return;
    send_buf(seq + i);
    nap(interval);
  }
  uint32_t elapsed = time_diff(t0, get_runtime_win());
  int32_t rest = static_cast<int32_t>(1000u - elapsed);
  uint32_t next = detect_adapt_interval(interval, elapsed);
  if (rest > 0) nap(static_cast<uint32_t>(rest));
  interval = next;
}

void DetectClient::send_second_small_buf(uint32_t pps, uint32_t seq) {
  // The rest of the second is measured from the start of the second.
  uint32_t t0 = get_runtime_win();
  DetectBurstPlan plan = detect_burst_plan(pps);
  uint32_t count = 0;
  // A group goes out as one batch, or as two around its middle sleep.
  const uint32_t head = plan.mid_sleep_after != 0 ? plan.mid_sleep_after : plan.per_group;
  for (uint32_t g = 0; g < plan.groups; ++g) {
    if (send_flag_stopped("DetectClient::send_second_small_buf")) return;
    send_group(seq + count, head);
    count += head;
    if (head < plan.per_group) {
      nap(1);
      send_group(seq + count, plan.per_group - head);
      count += plan.per_group - head;
    }
    nap(1);
  }
  for (uint32_t j = 0; j < plan.leftovers; ++j) {
    send_buf(seq + count);
    ++count;
    nap(1);
  }
  int32_t rest = static_cast<int32_t>(1000u - time_diff(t0, get_runtime_win()));
  if (rest > 0) nap(static_cast<uint32_t>(rest));
  CMPT_TRACE(2, "DetectClient::send_second_small_buf", "count=%d delta_time=%d", static_cast<int>(count), rest);
}

void DetectAppendResultTrace(char* text, size_t cap, const char* prefix, int level, const QosStat& r,
                             bool with_totals) {
  size_t used = std::strlen(text);
  if (used >= cap) return;
  // The whole line is formatted apart and appended only when it fits.
  char line[512];
  int n = vex_sprintf_s(line, sizeof(line), "%slevel:%d", prefix, level);
  for (const QosField& f : kQosFields) {
    if (n < 0) return;
    if (f.run_total && !with_totals) continue;
    const int k = vex_sprintf_s(line + n, sizeof(line) - static_cast<size_t>(n), ", %s:%d", f.trace_label,
                                r.*f.field);
    n = k < 0 ? -1 : n + k;
  }
  if (n < 0 || static_cast<size_t>(n) >= cap - used) return;
  std::memcpy(text + used, line, static_cast<size_t>(n) + 1);
}


void DetectClient::client_send_thread() {
  SendOwnerScope owner(this);
  OSAD_SetPreciseSleep();
  if (fun_callback == nullptr) {
    CMPT_TRACE(0, "DetectClient::client_send_thread", "fun_callback is null");
    return;
  }
  char summary[1600];
  summary[0] = '\0';
  QosStat result[DETECT_NORMAL_LEVELS];
  std::memset(result, 0, sizeof(result));
  m_hdr_flags.fetch_and(static_cast<uint8_t>(~PKT_FLAG_BACKUP));
  // No echo of this run may lend history to what a continuous run left in
  // the other table.
  clear_used(m_backup_records);
  m_progress_total.store(DETECT_NORMAL_LEVELS);
  bool completed = true;
  for (uint8_t L = 0; L < DETECT_NORMAL_LEVELS; ++L) {
    clear_used(m_records);
    set_out_level(L);
    m_progress_level.store(L + 1u);
    uint32_t pps = detect_pps(L, m_pkt_len.load(), false);
    uint32_t interval = detect_interval(pps);
    uint32_t seq = 0;
    const uint32_t level_start_ms = get_runtime_win();
    for (uint32_t s = 0; s < DETECT_SECONDS_PER_LEVEL; ++s) {
      if (send_flag_stopped("DetectClient::client_send_thread")) return;
      send_second(pps, seq, interval);
      seq += pps;
    }
    const uint32_t level_span_ms = time_diff(level_start_ms, get_runtime_win());
    if (advance_state(DetectState::kStartAcked, DetectState::kEndSent)) m_hdr_flags.fetch_or(PKT_FLAG_END);
    for (uint32_t k = 0; k < DETECT_TAIL_PROBES; ++k) {
      nap(interval);
      send_buf(seq);
      ++seq;
    }
    if (send_flag_stopped("DetectClient::client_send_thread")) {
      completed = false;
      break;
    }
    nap(1000);
    uint32_t silent = 0;
    qos_stat_level(result[L], m_records, seq, &silent);
    keep_result(result[L], m_records, seq,
                result_facts(L + 1u, DETECT_NORMAL_LEVELS, pps, level_start_ms, level_span_ms, silent));
    fun_callback(VEX_DETECT_EVT_RESULT, L + 1, static_cast<int32_t>(DETECT_NORMAL_LEVELS), &result[L]);
    CMPT_TRACE(2, "DetectClient::client_send_thread", "fun_callback: %d", L);
    DetectAppendResultTrace(summary, sizeof(summary), "\r\n", L, result[L], false);
  }
  if (completed && m_run_flag.load() != 0) self_stop();
  CMPT_TRACE(2, "DetectClient::client_send_thread", "%s", summary);
}

void DetectClient::client_send_thread_continue() {
  SendOwnerScope owner(this);
  OSAD_SetPreciseSleep();
  if (fun_callback == nullptr) {
    CMPT_TRACE(0, "DetectClient::client_send_thread_continue", "fun_callback is null");
    return;
  }
  QosStat result;
  std::memset(&result, 0, sizeof(result));
  char text[600];
  clear_used(m_records);
  clear_used(m_backup_records);
  uint8_t level = m_level.load();
  uint32_t pkt_len = m_pkt_len.load();
  uint32_t pps = detect_pps(level, pkt_len, true);
  uint32_t interval = detect_interval(pps);
  m_hdr_flags.fetch_and(static_cast<uint8_t>(~PKT_FLAG_BACKUP));
  bool backup_current = false;
  CMPT_TRACE(2, "DetectClient::client_send_thread_continue",
             "clear_pkt_flag m_level=%d m_pkt_len=%d send_pkts_per_second=%d", level,
             static_cast<int>(pkt_len), static_cast<int>(pps));
  m_progress_total.store(DETECT_LEVEL_NUM);
  m_progress_level.store(level + 1u);
  uint32_t previous_start_ms = get_runtime_win();
  for (uint32_t k = 0; k < DETECT_CONTINUE_CYCLES; ++k) {
    clear_used(backup_current ? m_backup_records : m_records);
    int32_t keep_s = result.ttl_loss_s_seconds;
    int32_t keep_r = result.ttl_loss_r_seconds;
    std::memset(&result, 0, sizeof(result));
    result.ttl_loss_s_seconds = keep_s;
    result.ttl_loss_r_seconds = keep_r;
    uint32_t seq = 0;
    // The previous cycle's sending ran from its start to this one's.
    const uint32_t cycle_start_ms = get_runtime_win();
    const uint32_t previous_span_ms = time_diff(previous_start_ms, cycle_start_ms);
    const uint32_t previous_cycle_ms = previous_start_ms;
    previous_start_ms = cycle_start_ms;
    for (uint32_t s = 0; s < DETECT_SECONDS_PER_LEVEL; ++s) {
      if (send_flag_stopped("DetectClient::client_send_thread_continue")) return;
      send_second(pps, seq, interval);
      seq += pps;
      if (s == 0 && k > 0) {
        const PktTimeRecord* previous = backup_current ? m_records : m_backup_records;
        uint32_t silent = 0;
        qos_stat_level(result, previous, pps * DETECT_SECONDS_PER_LEVEL, &silent);
        keep_result(result, previous, pps * DETECT_SECONDS_PER_LEVEL,
                    result_facts(level + 1u, DETECT_LEVEL_NUM, pps, previous_cycle_ms, previous_span_ms, silent));
        fun_callback(VEX_DETECT_EVT_RESULT, level + 1, static_cast<int32_t>(DETECT_LEVEL_NUM), &result);
        text[0] = '\0';
        DetectAppendResultTrace(text, sizeof(text), "", level, result, true);
        CMPT_TRACE(2, "DetectClient::client_send_thread_continue", "%s", text);
      }
    }
    backup_current = !backup_current;
    if (backup_current) {
      m_hdr_flags.fetch_or(PKT_FLAG_BACKUP);
    } else {
      m_hdr_flags.fetch_and(static_cast<uint8_t>(~PKT_FLAG_BACKUP));
    }
  }
  if (m_run_flag.load() != 0) self_stop();
}
