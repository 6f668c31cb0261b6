// The client's receive side and the arithmetic of its results.
#include <cstdlib>
#include <cstring>

#include "detect/detect_client.h"
#include "logging/cmpt_trace.h"

void DetectClient::client_recv_thread() {
  DetectRecvBatch batch;
  // A failed receive traces the seq of the datagram received last.
  const uint8_t* last = batch.buf[0];
  CMPT_TRACE(2, "DetectClient::client_recv_thread", "client_recv_thread start");
  const int sock = run_socket();
  while (m_run_flag.load() != 0) {
    batch.arm(false);
    int got = batch.recv(sock);
    if (got <= 0) {
      CMPT_TRACE(3, "DetectClient::client_recv_thread", "client_recv_thread ret=%d seq=%d", got,
                 DetectPkt::get_seq(last));
      continue;
    }
    for (int i = 0; i < got; ++i) {
      last = batch.buf[i];
      int n = batch.dgram[i].len;
      CMPT_TRACE(3, "DetectClient::client_recv_thread", "client_recv_thread ret=%d seq=%d", n,
                 DetectPkt::get_seq(last));
      if (n > 0) process_recv_pkt(last, static_cast<size_t>(n));
    }
  }
  CMPT_TRACE(2, "DetectClient::client_recv_thread", "client_recv_thread end");
}

bool DetectClient::recv_pkt_is_valid(const uint8_t* buf, size_t len) {
  if (!DetectPkt::pkt_is_valid(buf, len)) {
    CMPT_TRACE(0, "DetectClient::recv_pkt_is_valid", "base_valid=%d", 0);
    return false;
  }
  uint8_t level = m_level.load();
  if (DetectPkt::get_level(buf) != level) {
    CMPT_TRACE(0, "DetectClient::recv_pkt_is_valid", "level=%d m_level=%d", DetectPkt::get_level(buf), level);
    return false;
  }
  return DetectPkt::pkt_flag_is_set(buf, PKT_FLAG_ECHO);
}

void DetectClient::process_recv_pkt(const uint8_t* buf, size_t len) {
  if (!m_auth_recv.verify(buf, len)) {
    m_unauthenticated.fetch_add(1, std::memory_order_relaxed);
    CMPT_TRACE(1, "DetectClient::process_recv_pkt", "echo without the key's tag");
    return;
  }
  if (!recv_pkt_is_valid(buf, len)) {
    CMPT_TRACE(0, "DetectClient::process_recv_pkt", "buf is invalid");
    return;
  }
  m_echoes_received.fetch_add(1, std::memory_order_relaxed);
  const int slot = DetectPkt::pkt_flag_is_set(buf, PKT_FLAG_BACKUP) ? 1 : 0;
  PktTimeRecord* table = slot == 1 ? m_backup_records : m_records;
  PktTimeRecord* other = slot == 1 ? m_records : m_backup_records;
  uint32_t t_us;
  const uint32_t t = get_runtime_win(&t_us);
  const uint32_t seq = DetectPkt::get_seq(buf);
  const EchoVerdict verdict = save_recv_pkt_time(buf, table, t);
  if (verdict == EchoVerdict::kStored) {
    // Beside the milliseconds, and only where they were taken: an echo
    // that the record refused leaves no microseconds either.
    rec_set(us_table(table)[seq].recv_us, t_us == 0 ? 1 : t_us);
  } else if (verdict == EchoVerdict::kDuplicate) {
    m_duplicates[slot].fetch_add(1, std::memory_order_relaxed);
  }
  // An echo that is none of a probe sent (forged, or of another run) says
  // nothing trustworthy about what the server received either.
  if (verdict != EchoVerdict::kRefused) {
    const uint32_t from = save_history_time(buf, table, other, t, m_level.load(), &m_tail_from[1 - slot]);
    const uint32_t known = rec_get(m_history_from[slot][seq]);
    if (from != 0 && (known == 0 || from < known)) rec_set(m_history_from[slot][seq], from);
  }
  if (DetectPkt::pkt_flag_is_set(buf, PKT_FLAG_START) &&
      advance_state(DetectState::kStartSent, DetectState::kStartAcked)) {
    m_hdr_flags.fetch_or(PKT_FLAG_START_ACK);
  }
  if (DetectPkt::pkt_flag_is_set(buf, PKT_FLAG_END)) advance_state(DetectState::kEndSent, DetectState::kEndAcked);
}

DetectClient::EchoVerdict DetectClient::save_recv_pkt_time(const uint8_t* buf, PktTimeRecord* table, uint32_t t) {
  // A reading of 0 is kept as 1, as the send time was: an echo that comes
  // back within the clock's first millisecond is not "before its sending".
  if (t == 0) t = 1;
  uint32_t seq = DetectPkt::get_seq(buf);
  if (seq >= DETECT_MAX_SEQ) return EchoVerdict::kRefused;
  PktTimeRecord& r = table[seq];
  uint32_t pkt_send = DetectPkt::get_client_send_time(buf);
  uint32_t pkt_srv = DetectPkt::get_server_recv_time(buf);
  if (rec_get(r.valid_flag) == 0) {
    CMPT_TRACE(2, "DetectClient::save_recv_pkt_time", "data is invalid, seq=%d recv_time=%d", static_cast<int>(seq),
               static_cast<int>(t));
    return EchoVerdict::kRefused;
  }
  uint32_t send = rec_get(r.client_send_time);
  if (pkt_send != send) {
    CMPT_TRACE(2, "DetectClient::save_recv_pkt_time", "data is invalid, seq=%d local_send_time(%d) != pkt_send_time(%d)",
               static_cast<int>(seq), static_cast<int>(send), static_cast<int>(pkt_send));
    return EchoVerdict::kRefused;
  }
  if (static_cast<int32_t>(t - send) < 0) {
    CMPT_TRACE(2, "DetectClient::save_recv_pkt_time", "data is invalid, seq=%d send_time(%d) > recv_time(%d)",
               static_cast<int>(seq), static_cast<int>(send), static_cast<int>(t));
    return EchoVerdict::kRefused;
  }
  // The first arrival is the probe's: a duplicate (a replay, or a copy the
  // path made) would move its delay to whenever the copy came.
  if (rec_get(r.client_recv_time) != 0) return EchoVerdict::kDuplicate;
  rec_set(r.client_recv_time, t);
  rec_set(r.server_recv_time, pkt_srv == 0 ? 1 : pkt_srv);
  return EchoVerdict::kStored;
}

namespace {

// Whether a history record's server time `srv_h` can describe a probe sent
// at `send` on the client's clock, as seen in an echo the server stamped
// `srv_e` that arrived at `now`: the server had it before this echo, and
// after its sending, which bounds how far back its time can lie (the two
// clocks' offset cancels; 2 ms for the two truncations).
bool HistoryTimeFits(uint32_t srv_h, uint32_t srv_e, uint32_t send, uint32_t now) {
  const uint32_t back = srv_e - srv_h;
  const uint32_t since_send = now - send;
  if (static_cast<int32_t>(back) < 0 || static_cast<int32_t>(since_send) < 0) return false;
  return back <= since_send + 2;
}

}  // namespace

uint32_t DetectClient::save_history_time(const uint8_t* buf, PktTimeRecord* table, PktTimeRecord* other,
                                         uint32_t now, uint8_t level, std::atomic<uint32_t>* other_from) {
  const uint32_t echo_seq = DetectPkt::get_seq(buf);
  uint32_t srv_e = DetectPkt::get_server_recv_time(buf);
  if (srv_e == 0) srv_e = 1;
  uint32_t lowest = 0;
  for (uint32_t i = 0; i < PKT_HISTORY_NUM; ++i) {
    uint32_t seq = DetectPkt::get_history_seq(buf, i);
    if (seq >= DETECT_MAX_SEQ) continue;
    if (DetectPkt::get_history_level(buf, i) != level) continue;
    uint32_t t = DetectPkt::get_history_time(buf, i);
    if (t == 0) t = 1;
    if (seq == 0) {
      // The tables never take a time for seq 0 from history, but the
      // record still shows the server had every later probe listed beside
      // it: a lost seq 1 is then known to be lost on the way out.
      if (echo_seq > 0 && rec_get(table[0].valid_flag) == 1 &&
          HistoryTimeFits(t, srv_e, rec_get(table[0].client_send_time), now) && (lowest == 0 || 2 < lowest)) {
        lowest = 2;
      }
      continue;
    }
    // The probe this record describes: of this echo's cycle, else of the
    // previous one (the first echoes of a cycle carry the last probes of
    // the one before), whichever was sent in time for the server's time.
    PktTimeRecord* tables[2] = {table, other};
    for (int k = 0; k < 2; ++k) {
      PktTimeRecord* tab = tables[k];
      if (tab == nullptr) continue;
      PktTimeRecord& r = tab[seq];
      if (rec_get(r.valid_flag) != 1 || !HistoryTimeFits(t, srv_e, rec_get(r.client_send_time), now)) continue;
      // A time once known stays: a replayed or forged history cannot move it.
      if (rec_get(r.server_recv_time) == 0) rec_set(r.server_recv_time, t);
      // The server had every probe it received after this one in the
      // history too: those of this table after it, and, for a record of
      // the previous cycle, all of this table's before the echo.
      const uint32_t from = k == 0 ? seq + 2 : 1;
      if (k == 1 || seq < echo_seq) {
        if (lowest == 0 || from < lowest) lowest = from;
      }
      if (k == 1 && other_from != nullptr) {
        uint32_t cur = other_from->load(std::memory_order_relaxed);
        while ((cur == 0 || seq + 2 < cur) &&
               !other_from->compare_exchange_weak(cur, seq + 2, std::memory_order_relaxed)) {
        }
      }
      break;
    }
  }
  return lowest;
}

int32_t DetectClient::qos_stat_second(QosStat& second, const PktTimeRecord* records, uint32_t n) {
  int32_t s_run = second.cur_s_cont_loss_num;
  int32_t r_run = second.cur_r_cont_loss_num;
  int32_t count = 0, srv = 0, cli = 0, jitter_n = 0, max_s = 0, max_r = 0;
  // Wide sums: a second holds up to a few thousand samples.
  int64_t delay_sum = 0, jitter_sum = 0;
  uint32_t base = n > 0 ? rec_get(records[0].client_send_time) : 0;
  CMPT_TRACE(3, "DetectClient::qos_stat_second", "%8s %8s %8s %8s base=%d", "index", "c_send", "s_recv", "c_recv",
             static_cast<int>(base));
  uint32_t prev_send = 0, prev_srv = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t valid = rec_get(records[i].valid_flag);
    uint32_t send = rec_get(records[i].client_send_time);
    uint32_t srv_t = rec_get(records[i].server_recv_time);
    uint32_t recv = rec_get(records[i].client_recv_time);
    CMPT_TRACE(3, "DetectClient::qos_stat_second", "%8d %8d %8d %8d", static_cast<int>(i),
               static_cast<int>(send - base), static_cast<int>(srv_t - base), static_cast<int>(recv - base));
    if (valid == 0 || send == 0) {
      CMPT_TRACE(2, "DetectClient::qos_stat_second", "seq=%d, valid_flag=%d, client_send_time=%d",
                 static_cast<int>(i), static_cast<int>(valid), static_cast<int>(send));
      break;
    }
    ++count;
    if (recv != 0 && static_cast<int32_t>(recv - send) < 0) {
      CMPT_TRACE(2, "DetectClient::qos_stat_second", "seq=%d, client_recv_time=%d, client_send_time=%d",
                 static_cast<int>(i), static_cast<int>(recv), static_cast<int>(send));
      prev_send = send;
      prev_srv = srv_t;
      continue;
    }
    if (srv_t != 0) {
      ++srv;
      if (s_run > max_s) max_s = s_run;
      s_run = 0;
      if (recv != 0) {
        ++cli;
        delay_sum += (recv - send) / 2;
        if (r_run > max_r) max_r = r_run;
        r_run = 0;
      } else {
        ++r_run;
      }
    } else {
      ++s_run;
    }
    if (i >= 1 && prev_srv != 0 && prev_send != 0 && srv_t != 0 && send != 0) {
      uint32_t ds = send - prev_send;
      uint32_t dr = srv_t - prev_srv;
      if (ds > DETECT_JITTER_MAX_GAP_MS) {
        CMPT_TRACE(2, "DetectClient::qos_stat_second", "[i-1].client_send_time=%d, [i].client_send_time=%d",
                   static_cast<int>(prev_send), static_cast<int>(send));
      } else if (dr > DETECT_JITTER_MAX_GAP_MS) {
        CMPT_TRACE(2, "DetectClient::qos_stat_second", "[i-1].server_recv_time=%d, [i].server_recv_time=%d",
                   static_cast<int>(prev_srv), static_cast<int>(srv_t));
      } else {
        jitter_sum += std::llabs(static_cast<long long>(ds) - static_cast<long long>(dr));
        ++jitter_n;
      }
    }
    prev_send = send;
    prev_srv = srv_t;
  }
  second.srv_recv_num = srv;
  second.cli_recv_num = cli;
  if (count == 0) return 1;
  second.cur_s_cont_loss_num = s_run;
  second.cur_r_cont_loss_num = r_run;
  second.max_s_cont_loss_num = max_s > s_run ? max_s : s_run;
  second.max_r_cont_loss_num = max_r > r_run ? max_r : r_run;
  second.avg_s_loss_rate = (count - srv) * 100 / count;
  int32_t verdict;
  if (cli == 0) {
    second.avg_delay = DETECT_WORST_MS;
    second.avg_jitter = DETECT_WORST_MS;
    second.avg_r_loss_rate = DETECT_WORST_LOSS_PCT;
    verdict = 1;
  } else {
    second.avg_delay = static_cast<int32_t>(delay_sum / cli);
    if (jitter_n == 0) {
      second.avg_jitter = second.avg_delay;
      second.avg_r_loss_rate = DETECT_WORST_LOSS_PCT;
      verdict = 1;
    } else {
      second.avg_jitter = static_cast<int32_t>(jitter_sum / jitter_n);
      second.avg_r_loss_rate = (srv - cli) * 100 / srv;
      verdict = 0;
    }
  }
  CMPT_TRACE(2, "DetectClient::qos_stat_second", "second_stat: count:%d, srv_recv_dis_num=%d, cli_recv_dis_num=%d",
             count, count - srv, srv - cli);
  CMPT_TRACE(2, "DetectClient::qos_stat_second",
             "!!!second_stat: avg_delay:%d, avg_jitter:%d, avg_s_loss_rate:%d, avg_r_loss_rate:%d, "
             "max_s_cont_loss_num:%d, max_r_cont_loss_num:%d",
             second.avg_delay, second.avg_jitter, second.avg_s_loss_rate, second.avg_r_loss_rate,
             second.max_s_cont_loss_num, second.max_r_cont_loss_num);
  return verdict;
}

namespace {
// Sums of ten per-second figures; they wrap rather than overflow on figures
// that no real clock produces.
void AddTo(int32_t& total, int32_t value) {
  total = static_cast<int32_t>(static_cast<uint32_t>(total) + static_cast<uint32_t>(value));
}
}  // namespace

void DetectClient::qos_stat_add_second(QosStat& result, const QosStat& second, uint32_t per) {
  AddTo(result.avg_delay, second.avg_delay);
  AddTo(result.avg_jitter, second.avg_jitter);
  AddTo(result.avg_s_loss_rate, second.avg_s_loss_rate);
  AddTo(result.avg_r_loss_rate, second.avg_r_loss_rate);
  if (second.avg_delay > result.max_delay) result.max_delay = second.avg_delay;
  if (second.avg_jitter > result.max_jitter) result.max_jitter = second.avg_jitter;
  if (second.avg_s_loss_rate > result.max_s_loss_rate) result.max_s_loss_rate = second.avg_s_loss_rate;
  if (second.avg_r_loss_rate > result.max_r_loss_rate) result.max_r_loss_rate = second.avg_r_loss_rate;
  if (second.max_s_cont_loss_num > result.max_s_cont_loss_num) result.max_s_cont_loss_num = second.max_s_cont_loss_num;
  if (second.max_r_cont_loss_num > result.max_r_cont_loss_num) result.max_r_cont_loss_num = second.max_r_cont_loss_num;
  if (second.srv_recv_num != static_cast<int32_t>(per)) result.ttl_loss_s_seconds += 1;
  if (second.cli_recv_num != second.srv_recv_num) result.ttl_loss_r_seconds += 1;
}

void DetectClient::qos_stat_level(QosStat& result, const PktTimeRecord* table, uint32_t count,
                                  uint32_t* silent_seconds) {
  // The table holds DETECT_MAX_SEQ records; ten seconds never reach past it.
  if (count > DETECT_MAX_SEQ) count = DETECT_MAX_SEQ;
  uint32_t per = count / DETECT_SECONDS_PER_LEVEL;
  QosStat second;
  std::memset(&second, 0, sizeof(second));
  int32_t valid = 0;
  uint32_t silent = 0;
  for (uint32_t k = 0; k < DETECT_SECONDS_PER_LEVEL; ++k) {
    int32_t verdict = qos_stat_second(second, table + k * per, per);
    if (second.cli_recv_num == 0) ++silent;
    if (verdict != 0) {
      result.ttl_loss_s_seconds += 1;
      result.ttl_loss_r_seconds += 1;
    } else {
      ++valid;
      qos_stat_add_second(result, second, per);
    }
  }
  if (valid == 0) {
    result.avg_delay = result.avg_jitter = result.max_delay = result.max_jitter = DETECT_WORST_MS;
    result.avg_s_loss_rate = result.avg_r_loss_rate = result.max_s_loss_rate = result.max_r_loss_rate =
        DETECT_WORST_LOSS_PCT;
    result.max_s_cont_loss_num = result.max_r_cont_loss_num = static_cast<int32_t>(count);
  } else {
    result.avg_delay /= valid;
    result.avg_jitter /= valid;
    result.avg_s_loss_rate /= valid;
    result.avg_r_loss_rate /= valid;
  }
  if (silent_seconds != nullptr) *silent_seconds = silent;
}
