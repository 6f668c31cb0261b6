// The client's one record per result: its evaluation from the tables, and
// its publication to any thread behind a sequence count.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "detect/detect_client.h"
#include "detect/detect_loss_bursts.h"

namespace {

// What became of one probe of the result.
enum ProbeFate : uint8_t { kEchoed, kLostOut, kLostBack, kLostUnknown, kNotSent };

// Nearest rank: the value of rank ceil(pct / 100 * k) of k values.
uint32_t Rank(uint32_t* v, uint32_t k, uint32_t pct) {
  const uint32_t rank = static_cast<uint32_t>((static_cast<uint64_t>(k) * pct + 99) / 100);
  std::nth_element(v, v + (rank - 1), v + k);
  return v[rank - 1];
}

double Pct(uint32_t part, uint32_t whole) { return whole == 0 ? 0.0 : 100.0 * part / whole; }

// Each probe's fate. A probe without any server time was lost out when a
// later echo's history window reaches back over it (the server then had
// every probe it received in that window in the history); walking from
// the end keeps the lowest window start of the echoes after each probe.
void ClassifyProbes(const DetectTableView& t, uint32_t n, uint32_t used, uint8_t* fate) {
  uint32_t lowest = t.tail_from;  // 1 + the first seq reached; 0: none yet
  for (uint32_t j = used; j-- > 0;) {
    const PktTimeRecord& r = t.rec[j];
    if (j < n) {
      if (rec_get(r.valid_flag) == 0 || rec_get(r.client_send_time) == 0) {
        fate[j] = kNotSent;
      } else if (rec_get(r.client_recv_time) != 0) {
        fate[j] = kEchoed;
      } else if (rec_get(r.server_recv_time) != 0) {
        fate[j] = kLostBack;
      } else {
        fate[j] = lowest != 0 && lowest - 1 <= j ? kLostOut : kLostUnknown;
      }
    }
    const uint32_t from = t.history_from != nullptr ? rec_get(t.history_from[j]) : 0;
    if (from != 0 && (lowest == 0 || from < lowest)) lowest = from;
  }
}

struct Runs {
  uint32_t cur[kNotSent] = {};
  void step(uint8_t fate, DetectResult& out) {
    for (uint8_t f = kLostOut; f < kNotSent; ++f) cur[f] = f == fate ? cur[f] + 1 : 0;
    out.lost_run_out = std::max(out.lost_run_out, cur[kLostOut]);
    out.lost_run_back = std::max(out.lost_run_back, cur[kLostBack]);
    out.lost_run_unknown = std::max(out.lost_run_unknown, cur[kLostUnknown]);
  }
};

// The counts, runs and steadiness from the fates.
void CountFates(DetectResult& out, const uint8_t* fate, uint32_t n) {
  Runs runs;
  uint32_t had[DETECT_SECONDS_PER_LEVEL] = {};  // per second: probes the server had
  const uint32_t per = n / DETECT_SECONDS_PER_LEVEL;
  for (uint32_t i = 0; i < n; ++i) {
    if (fate[i] == kNotSent) continue;
    ++out.probes_sent;
    switch (fate[i]) {
      case kEchoed: ++out.echoes; break;
      case kLostOut: ++out.lost_out; break;
      case kLostBack: ++out.lost_back; break;
      default: ++out.lost_unknown; break;
    }
    if (per != 0 && (fate[i] == kEchoed || fate[i] == kLostBack)) ++had[i / per];
    runs.step(fate[i], out);
  }
  out.loss_out_pct = Pct(out.lost_out, out.probes_sent);
  out.loss_unknown_pct = Pct(out.lost_unknown, out.probes_sent);
  out.loss_back_pct = Pct(out.lost_back, out.probes_sent - out.lost_out - out.lost_unknown);
  // A cap lets the same number through every second; random loss does not.
  double mean = 0;
  for (uint32_t s : had) mean += s;
  mean /= DETECT_SECONDS_PER_LEVEL;
  bool steady = out.loss_out_pct >= 1.0 && mean >= 1.0;
  for (uint32_t s : had) steady = steady && std::abs(s - mean) <= std::max(1.0, 0.02 * mean);
  out.steady_loss = steady;
}

// The library's jitter formula per pair without truncation, and each
// direction's lateness against a fixed jitter buffer (the lowest
// server-minus-client time of the result is the on-time arrival).
void OneWayFigures(DetectResult& out, const PktTimeRecord* rec, const uint8_t* fate, uint32_t n, uint8_t* late) {
  uint64_t jitter_sum = 0;
  int32_t min_out = 0, min_back = 0;
  bool any_out = false, any_back = false;
  for (uint32_t i = 0; i < n; ++i) {
    late[i] = 0;
    if (fate[i] != kEchoed && fate[i] != kLostBack) continue;
    const uint32_t send = rec_get(rec[i].client_send_time), srv = rec_get(rec[i].server_recv_time);
    const int32_t o = static_cast<int32_t>(srv - send);
    if (!any_out || o < min_out) min_out = o;
    any_out = true;
    if (fate[i] == kEchoed) {
      const int32_t b = static_cast<int32_t>(rec_get(rec[i].client_recv_time) - srv);
      if (!any_back || b < min_back) min_back = b;
      any_back = true;
    }
    if (i == 0 || (fate[i - 1] != kEchoed && fate[i - 1] != kLostBack)) continue;
    const uint32_t ds = send - rec_get(rec[i - 1].client_send_time);
    const uint32_t dr = srv - rec_get(rec[i - 1].server_recv_time);
    if (ds > DETECT_JITTER_MAX_GAP_MS || dr > DETECT_JITTER_MAX_GAP_MS) continue;
    jitter_sum += static_cast<uint64_t>(std::llabs(static_cast<long long>(ds) - static_cast<long long>(dr)));
    ++out.jitter_samples;
  }
  out.jitter_out_ms = out.jitter_samples != 0 ? static_cast<double>(jitter_sum) / out.jitter_samples : 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    if (fate[i] != kEchoed && fate[i] != kLostBack) continue;
    const uint32_t send = rec_get(rec[i].client_send_time), srv = rec_get(rec[i].server_recv_time);
    if (static_cast<int32_t>(srv - send) - min_out > static_cast<int32_t>(DETECT_JITTER_BUFFER_MS)) {
      late[i] |= 1;
      ++out.late_out;
    }
    if (fate[i] == kEchoed &&
        static_cast<int32_t>(rec_get(rec[i].client_recv_time) - srv) - min_back >
            static_cast<int32_t>(DETECT_JITTER_BUFFER_MS)) {
      late[i] |= 2;
      ++out.late_back;
    }
  }
}

// RFC 3550 jitter and RFC 3393 IPDV of the round trip, from the µs times.
void RoundTripVariation(DetectResult& out, const DetectTableView& t, const uint8_t* fate, uint32_t n,
                        uint32_t* scratch) {
  double j = 0;
  bool have_prev = false;
  uint32_t prev_rtt = 0, k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t sent = rec_get(t.us[i].send_us), back = rec_get(t.us[i].recv_us);
    const bool ok = fate[i] == kEchoed && sent != 0 && back != 0 && static_cast<int32_t>(back - sent) >= 0;
    // IPDV pairs consecutive probes only; the interarrival jitter goes on
    // from the last echoed one.
    if (!ok) continue;
    const uint32_t rtt = back - sent;
    if (have_prev) {
      const double d = std::abs(static_cast<double>(rtt) - prev_rtt);
      j += (d - j) / 16;
      if (i > 0 && fate[i - 1] == kEchoed && rec_get(t.us[i - 1].recv_us) != 0) {
        const int64_t diff = static_cast<int64_t>(rtt) - static_cast<int64_t>(rec_get(t.us[i - 1].recv_us) -
                                                                               rec_get(t.us[i - 1].send_us));
        scratch[k++] = static_cast<uint32_t>(diff < 0 ? -diff : diff);
      }
    }
    prev_rtt = rtt;
    have_prev = true;
  }
  out.rtt_jitter_us = static_cast<uint32_t>(j);
  out.ipdv_samples = k;
  if (k == 0) return;
  out.ipdv_median_us = Rank(scratch, k, 50);
  out.ipdv_p95_us = Rank(scratch, k, 95);
  out.ipdv_p99_us = Rank(scratch, k, 99);
}

// Both directions' loss sequences, late probes counted lost, as a fixed
// jitter buffer discards them.
void Bursts(DetectResult& out, const PktTimeRecord* rec, const uint8_t* fate, const uint8_t* late, uint32_t n) {
  DetectLossBursts out_seq(DETECT_BURST_GMIN), back_seq(DETECT_BURST_GMIN);
  uint32_t first = 0, last = 0, sent = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (fate[i] == kNotSent) continue;
    const uint32_t t = rec_get(rec[i].client_send_time);
    if (sent++ == 0) first = t;
    last = t;
    out_seq.feed(fate[i] == kLostOut || fate[i] == kLostUnknown || (late[i] & 1) != 0);
    if (fate[i] != kLostOut) back_seq.feed(fate[i] != kEchoed || (late[i] & 2) != 0);
  }
  const double interval = sent > 1 ? static_cast<double>(last - first) / (sent - 1) : 0.0;
  out.burst_out = out_seq.figures(interval);
  out.burst_back = back_seq.figures(interval);
}

}  // namespace

void DetectClient::evaluate_result(DetectResult& out, const DetectTableView& t, uint32_t count,
                                   DetectEvalScratch& scratch) {
  const uint32_t used = count > DETECT_MAX_SEQ ? DETECT_MAX_SEQ : count;
  const uint32_t n = used / DETECT_SECONDS_PER_LEVEL * DETECT_SECONDS_PER_LEVEL;
  uint8_t* fate = scratch.fate;
  uint8_t* late = scratch.late;
  ClassifyProbes(t, n, used, fate);
  CountFates(out, fate, n);
  out.duplicates = t.duplicates;
  OneWayFigures(out, t.rec, fate, n, late);
  Bursts(out, t.rec, fate, late, n);
  DetectDelayUs d{};
  delay_us_level(d, t.rec, t.us, n, scratch.values);
  out.delay_samples = d.samples;
  out.delay_mean_us = d.mean_us;
  out.delay_min_us = d.min_us;
  out.delay_median_us = d.median_us;
  out.delay_p95_us = d.p95_us;
  out.delay_max_second_us = d.max_second_us;
  std::memcpy(out.rtt_counts, d.rtt_counts, sizeof(out.rtt_counts));
  out.rtt_sum_us = d.rtt_sum_us;
  RoundTripVariation(out, t, fate, n, scratch.values);
}

DetectResult DetectClient::result_facts(uint32_t level, uint32_t total, uint32_t pps, uint32_t start_ms,
                                        uint32_t span_ms, uint32_t silent) const {
  DetectResult r;
  std::memset(&r, 0, sizeof(r));
  r.level = level;
  r.total_level = total;
  r.pps = pps;
  r.probes_asked = pps * DETECT_SECONDS_PER_LEVEL;
  r.start_ms = time_diff(m_run_start_ms.load(), start_ms);
  r.span_ms = span_ms;
  r.silent_seconds = silent;
  return r;
}

DetectTableView DetectClient::table_view(const PktTimeRecord* table) const {
  const int slot = table_slot(table);
  return DetectTableView{table, slot == 1 ? m_backup_records_us : m_records_us, m_history_from[slot],
                         rec_get(m_tail_from[slot]), rec_get(m_duplicates[slot])};
}

void DetectClient::keep_result(const QosStat& stat, const PktTimeRecord* table, uint32_t count,
                               const DetectResult& facts) {
  // Only this thread writes the records, so the evaluation runs on a copy
  // and only the publication is seen by readers.
  DetectResult r = facts;
  evaluate_result(r, table_view(table), count, m_eval_scratch);
  r.stat = stat;
  r.index = m_result_seq.load(std::memory_order_relaxed) / 2 + 1;
  publish_result(r);
}

// Odd while a record is written. Each word goes out as a release store
// and comes in as an acquire load: a reader that saw any word of a newer
// record then sees the count moved too, and throws its copy away.
void DetectClient::publish_result(const DetectResult& r) {
  uint32_t words[kResultWords] = {};
  std::memcpy(words, &r, sizeof(r));
  std::atomic<uint32_t>* slot = m_result_words[(r.index - 1) % DETECT_RESULTS_KEPT];
  m_result_seq.fetch_add(1, std::memory_order_acq_rel);
  for (size_t i = 0; i < kResultWords; ++i) slot[i].store(words[i], std::memory_order_release);
  m_result_seq.fetch_add(1, std::memory_order_release);
}

bool DetectClient::result(uint32_t index, DetectResult* out) const {
  if (out == nullptr) return false;
  // The writer publishes one record every 10 s; a few tries always find it
  // done.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint32_t before = m_result_seq.load(std::memory_order_acquire);
    const uint32_t results = before / 2;
    const uint32_t want = index == 0 ? results : index;
    if (want == 0 || want > results || results - want >= DETECT_RESULTS_KEPT) return false;
    uint32_t words[kResultWords];
    const std::atomic<uint32_t>* slot = m_result_words[(want - 1) % DETECT_RESULTS_KEPT];
    for (size_t i = 0; i < kResultWords; ++i) words[i] = slot[i].load(std::memory_order_acquire);
    if (before % 2 == 0 && m_result_seq.load(std::memory_order_acquire) == before) {
      std::memcpy(out, words, sizeof(*out));
      return out->index == want;
    }
  }
  return false;
}
