// A STAMP cycle as the per-result record of our own protocol.
#include <algorithm>
#include <cstring>

#include "detect/detect_client.h"
#include "detect/detect_loss_bursts.h"
#include "detect/stamp_sender.h"

namespace {

uint32_t Rank(uint32_t* v, uint32_t n, uint32_t pct) {
  if (n == 0) return 0;
  const uint32_t rank = (n * pct + 99) / 100;
  std::nth_element(v, v + (rank - 1), v + n);
  return v[rank - 1];
}

double Pct(uint32_t part, uint32_t whole) { return whole == 0 ? 0.0 : 100.0 * part / whole; }

}  // namespace

void StampSender::classify(uint32_t first, uint32_t count, bool stateful) {
  // Between two replies (ours s1 < s2, the reflector's r1, r2) the
  // reflector took r2 - r1 - 1 of our s2 - s1 - 1 missing probes: the rest
  // never reached it. Which of the missing probes were which is not known;
  // the lost-out ones are placed first. Before the first reply and after
  // the last, and with a reflector that copies our numbers, the direction
  // is unknown.
  bool have_prev = false;
  uint32_t prev_s = 0, prev_r = 0;
  for (uint32_t i = first; i < first + count; ++i) {
    Slot& slot = m_slots[i & (kSlots - 1)];
    uint8_t& fate = m_fate[i - first];
    if (slot.seq.load(std::memory_order_acquire) != i + 1) {
      fate = kNotSent;
      continue;
    }
    if (slot.rx_us.load(std::memory_order_acquire) == 0) {
      fate = kLostUnknown;
      continue;
    }
    fate = kReplied;
    const uint32_t r = slot.refl_seq.load(std::memory_order_relaxed);
    if (stateful && have_prev) {
      const uint32_t missing = i - prev_s - 1;
      const uint32_t taken = r - prev_r - 1;
      if (taken <= missing) {
        uint32_t out = missing - taken;
        for (uint32_t j = prev_s + 1; j < i; ++j) {
          uint8_t& f = m_fate[j - first];
          if (f != kLostUnknown) continue;
          f = out > 0 ? kLostOut : kLostBack;
          if (out > 0) --out;
        }
      }
    }
    have_prev = true;
    prev_s = i;
    prev_r = r;
  }
}

void StampSender::fill_record(uint32_t first, uint32_t count, StampResult& res) {
  DetectResult& rec = res.record;
  std::memset(&rec, 0, sizeof(rec));
  rec.index = res.index;
  const uint32_t pps = m_eval_pps == 0 ? 1 : m_eval_pps;
  rec.level = m_eval_level + 1u;
  rec.total_level = m_levels ? DETECT_NORMAL_LEVELS : DETECT_LEVEL_NUM;
  rec.pps = pps;
  rec.probes_asked = count;
  classify(first, count, res.stateful);
  DetectLossBursts out_seq(DETECT_BURST_GMIN), back_seq(DETECT_BURST_GMIN);
  uint32_t run[5] = {}, longest[5] = {};
  uint32_t n_delay = 0, n_ipdv = 0, jitter_n = 0;
  double jitter_sum_us = 0, rtt_j = 0;
  bool have_prev = false;
  uint32_t prev_rtt = 0;
  uint64_t prev_tx = 0, prev_rrx = 0;
  uint64_t first_tx = 0, last_tx = 0;
  uint64_t second_sum[DETECT_SECONDS_PER_LEVEL] = {};
  uint32_t second_n[DETECT_SECONDS_PER_LEVEL] = {};
  bool second_lost_out[DETECT_SECONDS_PER_LEVEL] = {}, second_lost_back[DETECT_SECONDS_PER_LEVEL] = {};
  uint64_t delay_sum = 0;
  for (uint32_t i = first; i < first + count; ++i) {
    const uint8_t fate = m_fate[i - first];
    if (fate == kNotSent) continue;
    Slot& slot = m_slots[i & (kSlots - 1)];
    const uint64_t tx = slot.tx_us.load(std::memory_order_relaxed);
    if (rec.probes_sent == 0) first_tx = tx;
    last_tx = tx;
    ++rec.probes_sent;
    const uint32_t sec = std::min<uint32_t>((i - first) / pps, DETECT_SECONDS_PER_LEVEL - 1);
    for (int f = kReplied; f <= kLostUnknown; ++f) {
      run[f] = fate == f ? run[f] + 1 : 0;
      longest[f] = std::max(longest[f], run[f]);
    }
    out_seq.feed(fate == kLostOut || fate == kLostUnknown);
    if (fate != kLostOut) back_seq.feed(fate == kLostBack || fate == kLostUnknown);
    if (fate == kLostOut || fate == kLostUnknown) second_lost_out[sec] = true;
    if (fate == kLostBack || fate == kLostUnknown) second_lost_back[sec] = true;
    if (fate != kReplied) {
      fate == kLostOut ? ++rec.lost_out : fate == kLostBack ? ++rec.lost_back : ++rec.lost_unknown;
      have_prev = false;
      continue;
    }
    ++rec.echoes;
    const uint64_t rx = slot.rx_us.load(std::memory_order_relaxed);
    const uint64_t r_rx = slot.refl_rx_ntp.load(std::memory_order_relaxed);
    int64_t residence = Stamp::ntp_diff_us(r_rx, slot.refl_tx_ntp.load(std::memory_order_relaxed));
    const int64_t whole = static_cast<int64_t>(rx - tx);
    if (residence < 0 || residence > whole) residence = 0;
    const uint32_t rtt = static_cast<uint32_t>(whole - residence);
    m_scratch[n_delay++] = rtt / 2;
    delay_sum += rtt / 2;
    second_sum[sec] += rtt / 2;
    ++second_n[sec];
    if (have_prev) {
      const uint32_t d = rtt > prev_rtt ? rtt - prev_rtt : prev_rtt - rtt;
      m_scratch2[n_ipdv++] = d;
      rtt_j += (static_cast<double>(d) - rtt_j) / 16.0;
      // Our send gap against the reflector's receive gap: each on its own
      // clock, so no offset enters.
      const int64_t ds = static_cast<int64_t>(tx - prev_tx);
      const int64_t dr = Stamp::ntp_diff_us(prev_rrx, r_rx);
      jitter_sum_us += static_cast<double>(ds > dr ? ds - dr : dr - ds);
      ++jitter_n;
    }
    have_prev = true;
    prev_rtt = rtt;
    prev_tx = tx;
    prev_rrx = r_rx;
  }
  rec.span_ms = static_cast<uint32_t>((last_tx - first_tx) / 1000u);
  for (uint32_t s = 0; s < DETECT_SECONDS_PER_LEVEL; ++s) {
    if (second_n[s] == 0) ++rec.silent_seconds;
    if (second_n[s] != 0) rec.delay_max_second_us = std::max<uint32_t>(rec.delay_max_second_us,
                                                                         static_cast<uint32_t>(second_sum[s] / second_n[s]));
    if (second_lost_out[s] || second_n[s] == 0) ++rec.stat.ttl_loss_s_seconds;
    if (second_lost_back[s] || second_n[s] == 0) ++rec.stat.ttl_loss_r_seconds;
  }
  rec.loss_out_pct = Pct(rec.lost_out, rec.probes_sent);
  rec.loss_unknown_pct = Pct(rec.lost_unknown, rec.probes_sent);
  rec.loss_back_pct = Pct(rec.lost_back, rec.probes_sent - rec.lost_out - rec.lost_unknown);
  rec.lost_run_out = longest[kLostOut];
  rec.lost_run_back = longest[kLostBack];
  rec.lost_run_unknown = longest[kLostUnknown];
  rec.delay_samples = n_delay;
  if (n_delay > 0) {
    rec.delay_mean_us = static_cast<uint32_t>(delay_sum / n_delay);
    rec.delay_min_us = *std::min_element(m_scratch.get(), m_scratch.get() + n_delay);
    rec.delay_median_us = Rank(m_scratch.get(), n_delay, 50);
    rec.delay_p95_us = Rank(m_scratch.get(), n_delay, 95);
  }
  rec.jitter_samples = jitter_n;
  rec.jitter_out_ms = jitter_n == 0 ? 0.0 : jitter_sum_us / jitter_n / 1000.0;
  rec.rtt_jitter_us = static_cast<uint32_t>(rtt_j);
  rec.ipdv_samples = n_ipdv;
  rec.ipdv_median_us = Rank(m_scratch2.get(), n_ipdv, 50);
  rec.ipdv_p95_us = Rank(m_scratch2.get(), n_ipdv, 95);
  rec.ipdv_p99_us = Rank(m_scratch2.get(), n_ipdv, 99);
  const double interval_ms = 1000.0 / pps;
  rec.burst_out = out_seq.figures(interval_ms);
  rec.burst_back = back_seq.figures(interval_ms);
  // The library's own figures, as our protocol's evaluation gives them: a
  // cycle without any reply reports the worst values.
  QosStat& q = rec.stat;
  if (n_delay == 0) {
    q.avg_delay = q.max_delay = q.avg_jitter = q.max_jitter = DETECT_WORST_MS;
    q.avg_s_loss_rate = q.max_s_loss_rate = q.avg_r_loss_rate = q.max_r_loss_rate = DETECT_WORST_LOSS_PCT;
    q.max_s_cont_loss_num = q.max_r_cont_loss_num = static_cast<int32_t>(rec.probes_sent);
    return;
  }
  q.avg_delay = static_cast<int32_t>(rec.delay_mean_us / 1000u);
  q.max_delay = static_cast<int32_t>(rec.delay_max_second_us / 1000u);
  q.avg_jitter = q.max_jitter = static_cast<int32_t>(rec.jitter_out_ms);
  q.avg_s_loss_rate = q.max_s_loss_rate = static_cast<int32_t>(rec.loss_out_pct);
  q.avg_r_loss_rate = q.max_r_loss_rate = static_cast<int32_t>(rec.loss_back_pct);
  q.max_s_cont_loss_num = static_cast<int32_t>(rec.lost_run_out);
  q.max_r_cont_loss_num = static_cast<int32_t>(rec.lost_run_back);
}
