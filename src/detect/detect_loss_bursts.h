// The burst figures of one direction's loss sequence, fed probe by probe in
// seq order: the two-state (Gilbert-Elliott) transition counts behind
// G.107's BurstR, and RFC 3611's bursts and gaps for a given Gmin.
#ifndef VEX_DETECT_DETECT_LOSS_BURSTS_H_
#define VEX_DETECT_DETECT_LOSS_BURSTS_H_

#include <cstdint>

#include "detect/detect_result.h"

class DetectLossBursts {
 public:
  explicit DetectLossBursts(uint32_t gmin) : m_gmin(gmin) {}
  void feed(bool lost);
  // The figures so far; `interval_ms` is the mean gap between two probes.
  DetectBurstFigures figures(double interval_ms) const;

 private:
  struct Cluster {
    bool open = false;
    uint64_t first = 0, last = 0;  // positions of its first and last loss
    uint32_t lost = 0;
  };
  // A cluster with two losses or more is a burst; a lone loss stays in its gap.
  void close(Cluster& c, uint32_t& bursts, uint64_t& burst_pkts, uint64_t& burst_lost, uint32_t& gaps,
             uint64_t& last_end, bool& any_burst) const;

  uint32_t m_gmin;
  uint64_t m_total = 0, m_lost = 0;
  // Transitions: from an arrived probe (how many, how many to a loss) and
  // from a lost one (how many, how many to an arrival).
  uint64_t m_from_arrived = 0, m_arrived_to_lost = 0, m_from_lost = 0, m_lost_to_arrived = 0;
  int m_prev = -1;
  Cluster m_cluster;
  uint32_t m_bursts = 0, m_gaps = 0;
  uint64_t m_burst_pkts = 0, m_burst_lost = 0, m_last_end = 0;
  bool m_any_burst = false;
};

#endif  // VEX_DETECT_DETECT_LOSS_BURSTS_H_
