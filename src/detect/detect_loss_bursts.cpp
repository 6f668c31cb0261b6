#include "detect/detect_loss_bursts.h"

void DetectLossBursts::close(Cluster& c, uint32_t& bursts, uint64_t& burst_pkts, uint64_t& burst_lost,
                             uint32_t& gaps, uint64_t& last_end, bool& any_burst) const {
  if (!c.open) return;
  c.open = false;
  if (c.lost < 2) return;
  // The stretch before this burst, back to the previous one (or to the
  // start), is a gap when it holds any probe.
  if (any_burst ? c.first > last_end + 1 : c.first > 0) ++gaps;
  ++bursts;
  burst_pkts += c.last - c.first + 1;
  burst_lost += c.lost;
  last_end = c.last;
  any_burst = true;
}

void DetectLossBursts::feed(bool lost) {
  if (m_prev == 0) {
    ++m_from_arrived;
    if (lost) ++m_arrived_to_lost;
  } else if (m_prev == 1) {
    ++m_from_lost;
    if (!lost) ++m_lost_to_arrived;
  }
  m_prev = lost ? 1 : 0;
  const uint64_t pos = m_total++;
  if (!lost) return;
  ++m_lost;
  // Fewer than Gmin arrivals since the cluster's last loss keep it going.
  if (m_cluster.open && pos - m_cluster.last - 1 < m_gmin) {
    m_cluster.last = pos;
    ++m_cluster.lost;
    return;
  }
  close(m_cluster, m_bursts, m_burst_pkts, m_burst_lost, m_gaps, m_last_end, m_any_burst);
  m_cluster.open = true;
  m_cluster.first = m_cluster.last = pos;
  m_cluster.lost = 1;
}

DetectBurstFigures DetectLossBursts::figures(double interval_ms) const {
  // Closing the open cluster on copies leaves the counter able to go on.
  Cluster c = m_cluster;
  uint32_t bursts = m_bursts, gaps = m_gaps;
  uint64_t burst_pkts = m_burst_pkts, burst_lost = m_burst_lost, last_end = m_last_end;
  bool any = m_any_burst;
  close(c, bursts, burst_pkts, burst_lost, gaps, last_end, any);
  if (m_total > 0 && (any ? last_end + 1 < m_total : true)) ++gaps;
  DetectBurstFigures f{};
  f.bursts = bursts;
  const double p = m_from_arrived != 0 ? static_cast<double>(m_arrived_to_lost) / m_from_arrived : 0.0;
  const double q = m_from_lost != 0 ? static_cast<double>(m_lost_to_arrived) / m_from_lost : 0.0;
  // Without loss, or without a single change of state, nothing says the
  // losses cluster: random (1).
  f.burst_ratio = (m_lost == 0 || p + q <= 0) ? 1.0 : 1.0 / (p + q);
  const uint64_t gap_pkts = m_total - burst_pkts;
  const uint64_t gap_lost = m_lost - burst_lost;
  f.burst_density_pct = burst_pkts != 0 ? 100.0 * burst_lost / burst_pkts : 0.0;
  f.gap_density_pct = gap_pkts != 0 ? 100.0 * gap_lost / gap_pkts : 0.0;
  f.burst_duration_ms = bursts != 0 ? interval_ms * burst_pkts / bursts : 0.0;
  f.gap_duration_ms = gaps != 0 ? interval_ms * gap_pkts / gaps : 0.0;
  return f;
}
